/*
 * Turns on-screen pixels, or text drawn off-screen, into a Capture of COLORREF values through a
 * 32-bit top-down DIB section selected into a memory DC. CaptureClientArea copies part of a
 * window's client area after flushing GDI and pumping messages. RenderText fills a fresh bitmap
 * with a background colour and draws text over it.
 */
#include <memory>
#include <type_traits>

#include "gdi.h"
#include "ui_test_support.h"

namespace corvane::ui::test {
namespace {

// Memory DCs from CreateCompatibleDC are freed with DeleteDC, not ReleaseDC.
struct DcDeleter {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
using OwnedMemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;
using OwnedBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

// A 32-bit top-down bitmap selected into a memory device context.
class OffscreenBitmap {
public:
    OffscreenBitmap(HDC compatible_with, int width, int height)
        : width_(width), height_(height), dc_(CreateCompatibleDC(compatible_with)) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;  // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        // CreateDIBSection stores the pixel memory in bits_. The DC's previous object is kept so
        // that the destructor can select it back before bitmap_ and dc_ are freed, since GDI will
        // not delete a bitmap still selected into a DC.
        bitmap_.reset(CreateDIBSection(dc_.get(), &info, DIB_RGB_COLORS, &bits_, nullptr, 0));
        if (bitmap_) previous_ = SelectObject(dc_.get(), bitmap_.get());
    }
    ~OffscreenBitmap() {
        if (bitmap_) SelectObject(dc_.get(), previous_);
    }
    OffscreenBitmap(const OffscreenBitmap&) = delete;
    OffscreenBitmap& operator=(const OffscreenBitmap&) = delete;

    bool Ok() const { return bitmap_ != nullptr; }
    HDC Dc() const { return dc_.get(); }

    Capture Pixels() const {
        // GdiFlush makes batched drawing reach bits_ before it is read. Rows of 32-bit pixels need
        // no padding, so pixel (x, y) is at index y * width + x. Each DWORD is 0x00RRGGBB while
        // COLORREF is 0x00BBGGRR, so 0x000000FF (blue) becomes RGB(0, 0, 255).
        GdiFlush();
        Capture capture;
        capture.width = width_;
        capture.height = height_;
        const auto* pixels = static_cast<const DWORD*>(bits_);
        capture.pixels.reserve(static_cast<size_t>(width_ * height_));
        for (int i = 0; i < width_ * height_; ++i) {
            const DWORD p = pixels[i];  // 0x00RRGGBB
            capture.pixels.push_back(RGB((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff));
        }
        return capture;
    }

private:
    int width_, height_;
    OwnedMemoryDc dc_;
    OwnedBitmap bitmap_;
    void* bits_ = nullptr;
    HGDIOBJ previous_ = nullptr;
};

}  // namespace

Capture CaptureClientArea(HWND window, const RECT& area) {
    // Wine copies what was painted to the display when the thread finds its
    // queue empty; pumping until then makes the screen current.
    GdiFlush();
    PumpPending();
    // The area is in client coordinates. Only its corner moves to screen coordinates, and its size
    // stays the same.
    POINT origin{area.left, area.top};
    ClientToScreen(window, &origin);

    WindowDc screen(nullptr);
    OffscreenBitmap copy(screen.Get(), area.right - area.left, area.bottom - area.top);
    // An empty Capture when the bitmap cannot be made.
    if (!copy.Ok()) return {};
    BitBlt(copy.Dc(), 0, 0, area.right - area.left, area.bottom - area.top, screen.Get(), origin.x, origin.y,
           SRCCOPY);
    return copy.Pixels();
}

Capture RenderText(HFONT font, const std::string& text, SIZE size, UINT format, COLORREF colour,
                   COLORREF background) {
    WindowDc screen(nullptr);
    OffscreenBitmap target(screen.Get(), size.cx, size.cy);
    if (!target.Ok()) return {};
    RECT all{0, 0, size.cx, size.cy};
    SetBkColor(target.Dc(), background);
    // ETO_OPAQUE with no text fills the whole rectangle with the background colour. The
    // transparent mode set next stops DrawText from painting over that fill behind each glyph.
    ExtTextOutA(target.Dc(), 0, 0, ETO_OPAQUE, &all, nullptr, 0, nullptr);
    SelectScope use_font(target.Dc(), font);
    SetBkMode(target.Dc(), TRANSPARENT);
    SetTextColor(target.Dc(), colour);
    DrawTextA(target.Dc(), text.c_str(), static_cast<int>(text.size()), &all, format);
    return target.Pixels();
}

}  // namespace corvane::ui::test
