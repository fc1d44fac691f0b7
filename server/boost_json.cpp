// Boost.JSON's implementation, compiled once for everything that links
// corvane_boost_json (the library is header-only otherwise).
#include <boost/json/src.hpp>
