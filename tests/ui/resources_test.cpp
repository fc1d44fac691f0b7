// The executable's resources, read from the file as Explorer would: one icon
// group with the nine sizes, one 32 x 32 monochrome cursor, and a manifest
// asking for version 6 of the common controls.
#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "ui_test_support.h"

namespace corvane::ui::test {
namespace {

// Lets the fixture's unique_ptr call FreeLibrary on the module handle when the test ends.
struct ModuleDeleter {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using OwnedModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleDeleter>;

#pragma pack(push, 2)
// With 2-byte packing this is 14 bytes (four WORDs, a DWORD, a WORD), the size of each directory
// entry in the group resource. The first two fields are read differently for icon groups and
// cursor groups.
struct GroupEntry {  // one image of an icon or cursor group
    WORD widthOrBytes;  // icons: BYTE width, BYTE height; cursors: WORD width
    WORD heightOrColours;  // cursors: WORD height (both masks)
    WORD planes;
    WORD bitCount;
    DWORD bytesInResource;
    WORD id;
};
// Six bytes. The tests expect type 1 for an icon group and type 2 for a cursor group, and count
// GroupEntry records follow it directly.
struct GroupHeader {
    WORD reserved, type, count;
};
#pragma pack(pop)

// The --resource-exe= value wins. Otherwise this is the test program's own path, truncated at
// MAX_PATH characters.
std::string ExecutablePath() {
    if (!g_resourceExecutable.empty()) return g_resourceExecutable;
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

// The callback gets a pointer to the vector through the LONG_PTR argument and appends each name.
// Returning TRUE keeps the enumeration going, so the vector holds every name of the type.
std::vector<LPSTR> NamesOf(HMODULE module, LPCSTR type) {
    std::vector<LPSTR> names;
    EnumResourceNamesA(
        module, type,
        [](HMODULE, LPCSTR, LPSTR name, LONG_PTR found) {
            reinterpret_cast<std::vector<LPSTR>*>(found)->push_back(name);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&names));
    return names;
}

// Returns an empty string when the resource is missing or cannot be locked, so callers treat empty
// as absent. Otherwise it copies exactly SizeofResource bytes, embedded zeros included.
std::string ResourceBytes(HMODULE module, LPCSTR name, LPCSTR type) {
    HRSRC found = FindResourceA(module, name, type);
    if (!found) return {};
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    return data ? std::string(data, SizeofResource(module, found)) : std::string{};
}

class ExecutableResources : public testing::Test {
protected:
    // Loading as a data file with the image-resource flag maps the file for resource lookups only.
    // If the load fails, the assertion stops the test and reports the path and the error code.
    void SetUp() override {
        module_.reset(LoadLibraryExA(ExecutablePath().c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        ASSERT_TRUE(module_) << ExecutablePath() << ": error " << GetLastError();
    }
    OwnedModule module_;
};

// With nine images the group is 6 + 9 × 14 = 132 bytes.
TEST_F(ExecutableResources, OneIconGroupWithNineSquareSizes) {
    const auto groups = NamesOf(module_.get(), RT_GROUP_ICON);
    ASSERT_EQ(groups.size(), 1u);
    const std::string group = ResourceBytes(module_.get(), groups[0], RT_GROUP_ICON);
    ASSERT_GE(group.size(), sizeof(GroupHeader));
    const auto* header = reinterpret_cast<const GroupHeader*>(group.data());
    EXPECT_EQ(header->type, 1);
    // This exact size check guarantees that the loop below reads only within the copied bytes.
    ASSERT_EQ(group.size(), sizeof(GroupHeader) + header->count * sizeof(GroupEntry));

    std::multiset<int> sizes;
    const auto* entries = reinterpret_cast<const GroupEntry*>(group.data() + sizeof(GroupHeader));
    for (WORD i = 0; i < header->count; ++i) {
        // The low byte is the width and the high byte is the height. For example, 0x3030 gives 48
        // × 48.
        const int width = LOBYTE(entries[i].widthOrBytes), height = HIBYTE(entries[i].widthOrBytes);
        EXPECT_EQ(width, height) << "square";
        sizes.insert(width == 0 ? 256 : width);  // 0 stands for 256
        // Each entry's id must name an RT_ICON image that actually exists in the file.
        EXPECT_NE(FindResourceA(module_.get(), MAKEINTRESOURCEA(entries[i].id), RT_ICON), nullptr);
    }
    // A multiset is used so that a repeated size, or a missing one, makes the comparison fail.
    EXPECT_EQ(sizes, (std::multiset<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
}

TEST_F(ExecutableResources, OneMonochromeCursorOf32By32) {
    const auto groups = NamesOf(module_.get(), RT_GROUP_CURSOR);
    ASSERT_EQ(groups.size(), 1u);
    const std::string group = ResourceBytes(module_.get(), groups[0], RT_GROUP_CURSOR);
    // Exactly one entry, so the group is 6 + 14 = 20 bytes.
    ASSERT_EQ(group.size(), sizeof(GroupHeader) + sizeof(GroupEntry));
    const auto* header = reinterpret_cast<const GroupHeader*>(group.data());
    EXPECT_EQ(header->type, 2);
    const auto* entry = reinterpret_cast<const GroupEntry*>(group.data() + sizeof(GroupHeader));
    // For cursors the whole first WORD is the width, not two bytes.
    EXPECT_EQ(entry->widthOrBytes, 32);
    EXPECT_EQ(entry->heightOrColours, 64) << "the AND and XOR masks, 32 rows each";
    EXPECT_EQ(entry->bitCount, 1);
}

TEST_F(ExecutableResources, ManifestAsksForCommonControlsVersion6) {
    const std::string manifest =
        ResourceBytes(module_.get(), CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    // The dependency is found by its name attribute. The identity is taken from there up to the
    // element's closing "/>". If "/>" is absent, substr clamps the count and takes the rest of the
    // manifest.
    const auto dependency = manifest.find("name=\"Microsoft.Windows.Common-Controls\"");
    ASSERT_NE(dependency, std::string::npos);
    const auto identityEnd = manifest.find("/>", dependency);
    const std::string identity = manifest.substr(dependency, identityEnd - dependency);
    EXPECT_NE(identity.find("version=\"6.0.0.0\""), std::string::npos) << identity;
    EXPECT_NE(identity.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos) << identity;
}

// The version resource as Explorer's properties page reads it: the fixed
// numbers, the translations, and the same names in both string tables (read
// through the ANSI calls, so the Chinese texts arrive as GBK, as written here).
TEST(VersionResource, NamesTheProductInChineseAndEnglish) {
    const std::string path = ExecutablePath();
    DWORD ignored = 0;
    // A size of 0 means the file has no version resource.
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << path << ": no version resource";
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root query "\\" yields the fixed block. The signature check confirms that the pointer
    // really addresses a VS_FIXEDFILEINFO.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, CORVANE_FILE_VERSION);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    // Mirrors one language and code-page pair of the Translation value. The returned length is in
    // bytes, so two pairs make 8.
    struct Translation {
        WORD language, code_page;
    };
    Translation* translations = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                               &length));
    ASSERT_EQ(length, 2 * sizeof(Translation));
    EXPECT_EQ(translations[0].language, 0x0804);  // Chinese (PRC)
    EXPECT_EQ(translations[0].code_page, 936);
    EXPECT_EQ(translations[1].language, 0x0009);  // English, neutral
    EXPECT_EQ(translations[1].code_page, 1200);

    struct Table {
        const char* block;
        const char* description;
        const char* copyright;
    };
    // Each block name is the language in hex followed by the code page in hex. 0x03a8 is 936 and
    // 0x04b0 is 1200, matching the two translations checked above.
    const Table tables[] = {
        {"080403a8", "Corvane IPv4 地址归属地查询", "版权所有 (C) "},
        {"000904b0", "Corvane IPv4 address location lookup", "Copyright (C) "},
    };
    for (const Table& table : tables) {
        SCOPED_TRACE(table.block);
        // A failed lookup returns "<missing>", so the expectation prints a readable mismatch
        // instead of dereferencing a null pointer.
        auto value = [&](const char* name) {
            const std::string query = std::string("\\StringFileInfo\\") + table.block + "\\" + name;
            char* text = nullptr;
            UINT chars = 0;
            if (!VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &chars) || !text) {
                return std::string("<missing>");
            }
            // The copy stops at the first zero byte of the returned text.
            return std::string(text);
        };
        EXPECT_EQ(value("ProductName"), "Corvane");
        EXPECT_EQ(value("FileDescription"), table.description);
        EXPECT_EQ(value("OriginalFilename"), "corvane.exe");
        EXPECT_EQ(value("InternalName"), "corvane");
        EXPECT_EQ(value("FileVersion"), CORVANE_FILE_VERSION);
        EXPECT_EQ(value("ProductVersion"), CORVANE_FILE_VERSION);
        // rfind with a start position of 0 is a starts-with check, so whatever follows the prefix
        // is not fixed by the test.
        EXPECT_EQ(value("LegalCopyright").rfind(table.copyright, 0), 0u) << value("LegalCopyright");
    }
}

// The manifest takes effect: the controls of this process (which carries the
// same resources) come from version 6 of the common controls.
TEST(CommonControls, Version6IsLoaded) {
    // The module already mapped into this process is preferred. Only when it is absent is it
    // loaded by name.
    HMODULE comctl = GetModuleHandleA("comctl32.dll");
    if (!comctl) comctl = LoadLibraryA("comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    using GetVersion = HRESULT(CALLBACK*)(DLLVERSIONINFO*);
    auto getVersion = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(comctl, "DllGetVersion")));
    ASSERT_NE(getVersion, nullptr);
    DLLVERSIONINFO version{};
    // DllGetVersion reads cbSize to know which structure it was given, so it must be set before
    // the call.
    version.cbSize = sizeof version;
    ASSERT_EQ(getVersion(&version), S_OK);
    char path[MAX_PATH] = {};
    GetModuleFileNameA(comctl, path, MAX_PATH);
    if (RunningUnderWine()) {
        // Wine's version 6 reports 5.x; it is told apart by the side-by-side assembly it is loaded from.
        std::string lower(path);
        // The path is lowercased so that the assembly-name match ignores case.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(lower.find("microsoft.windows.common-controls_6595b64144ccf1df_6."), std::string::npos) << path;
    } else {
        EXPECT_EQ(version.dwMajorVersion, 6u) << path;
    }
}

}  // namespace
}  // namespace corvane::ui::test
