// What a reply undoes when it never reaches its client.
#include <gtest/gtest.h>

#include "http/reply.h"

namespace corvane::server {
namespace {

TEST(IfUnsentTest, UndoesOnceUnlessACopyWasDelivered) {
    int undone = 0;
    {
        // Dropped unsent, in any number of copies: a stopped server's queue, a failed write.
        Reply reply;
        reply.if_unsent = IfUnsent([&undone] { ++undone; });
        const Reply copy = reply;
    }
    EXPECT_EQ(undone, 1);
    {
        Reply reply;
        reply.if_unsent = IfUnsent([&undone] { ++undone; });
        Reply sent = reply;
        sent.if_unsent.Delivered();
    }
    EXPECT_EQ(undone, 1);
    { const Reply plain; }  // nothing to undo
    EXPECT_EQ(undone, 1);
}

}  // namespace
}  // namespace corvane::server
