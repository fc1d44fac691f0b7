// Text in the window's fonts renders whole in the Wine prefix the tool runs
// in. A fallback face drawn without anti-aliasing once mangled tall characters
// such as 查 (the lower half of the glyph gone) and dropped ASCII hyphens
// ("DB-IP" showed as "DB IP"), and a missing Marlett turned the title-bar
// buttons into letters.
#include <string>
#include <vector>

#include "gdi.h"
#include "ui_test_support.h"

namespace corvane::ui::test {
namespace {

// `text` in black on white, one line, the cell's top at row 0.
struct Rendering {
    Capture pixels;
    int internal_leading = 0;

    bool InkAt(int x, int y) const { return pixels.At(x, y) != RGB(255, 255, 255); }
    bool RowHasInk(int y) const {
        for (int x = 0; x < pixels.width; ++x) {
            if (InkAt(x, y)) return true;
        }
        return false;
    }
    int InkCount() const {
        int count = 0;
        for (int y = 0; y < pixels.height; ++y) {
            for (int x = 0; x < pixels.width; ++x) count += InkAt(x, y);
        }
        return count;
    }
};

Rendering Render(HFONT font, const std::string& text) {
    constexpr int kMargin = 4;
    WindowDc screen(nullptr);
    SelectScope use_font(screen.Get(), font);
    TEXTMETRICA metrics{};
    GetTextMetricsA(screen.Get(), &metrics);
    SIZE extent{};
    GetTextExtentPoint32A(screen.Get(), text.c_str(), static_cast<int>(text.size()), &extent);
    Rendering out;
    out.internal_leading = metrics.tmInternalLeading;
    out.pixels = RenderText(font, text, SIZE{extent.cx + 2 * kMargin, metrics.tmHeight}, DT_SINGLELINE | DT_CENTER,
                            RGB(0, 0, 0), RGB(255, 255, 255));
    return out;
}

class FontRenderingTest : public MainWindowTest {
protected:
    struct NamedFont {
        const char* name;
        HFONT font;
    };
    // The two fonts the window draws with: the default GUI font and the link's.
    std::vector<NamedFont> WindowFonts() const {
        return {{"default GUI font", DefaultGuiFont()},
                {"link font", reinterpret_cast<HFONT>(SendMessageA(Control(ControlId::透明标签1), WM_GETFONT, 0, 0))}};
    }
};

TEST_F(FontRenderingTest, HyphensShow) {
    for (const NamedFont& font : WindowFonts()) {
        SCOPED_TRACE(font.name);
        ASSERT_NE(font.font, nullptr);
        EXPECT_GT(Render(font.font, "a-b").InkCount(), Render(font.font, "a b").InkCount())
            << "the hyphen of \"a-b\" leaves no ink";
    }
}

// 查 and 数据 fill their em square, which starts right below the cell's
// internal leading, with strokes that leave no empty row from top to bottom.
TEST_F(FontRenderingTest, TallCharactersAreDrawnWhole) {
    for (const NamedFont& font : WindowFonts()) {
        SCOPED_TRACE(font.name);
        for (const std::string text : {"查", "数据"}) {
            SCOPED_TRACE(text);
            const Rendering rendering = Render(font.font, text);
            int top = 0;
            while (top < rendering.pixels.height && !rendering.RowHasInk(top)) ++top;
            int bottom = rendering.pixels.height - 1;
            while (bottom > top && !rendering.RowHasInk(bottom)) --bottom;
            ASSERT_LT(top, rendering.pixels.height) << "no ink at all";
            EXPECT_LE(top, rendering.internal_leading + 1) << "the top of the glyph is cut off";
            int gap = top;
            while (gap <= bottom && rendering.RowHasInk(gap)) ++gap;
            EXPECT_GT(gap, bottom) << "row " << gap << " between the glyph's top and bottom is empty";
        }
    }
}

TEST(FontRendering, MarlettIsInstalledForTheTitleBarButtons) {
    LOGFONTA wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    lstrcpyA(wanted.lfFaceName, "Marlett");
    WindowDc screen(nullptr);
    int found = 0;
    EnumFontFamiliesExA(
        screen.Get(), &wanted,
        [](const LOGFONTA*, const TEXTMETRICA*, DWORD, LPARAM count) -> int {
            ++*reinterpret_cast<int*>(count);
            return 1;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace corvane::ui::test
