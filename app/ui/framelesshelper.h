// Frameless window chrome: every window draws its own 32-pixel caption (icon,
// elided title, flat caption buttons) while keeping the behaviour of a framed
// window: moving by the caption, resizing at the edges, maximising, a window
// menu on the caption.
//
// The window has no native frame (Qt::FramelessWindowHint). Where the pointer
// is, relative to the window, is decided by FrameHitTest, a pure function; the
// helper watches the mouse on each registered window's QWindow and hands edges
// to the window system's own resize (QWindow::startSystemResize), and the
// caption to its own move (QWindow::startSystemMove). The window-manager
// attributes a window asks for (dark frame, round corners) are recorded per
// window; the window system here has no use for them.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QIcon;
class QLabel;
class QToolButton;
class QWindow;

// Caption button flags.
enum CaptionButtons : int {
    CAPTION_MINIMIZE = 1,
    CAPTION_MAXIMIZE = 2,
    CAPTION_CLOSE = 4,
};

// Where a point of a window lies.
enum class FrameHit {
    Client,
    MaxButton,
    Left,
    Right,
    Top,
    TopLeft,
    TopRight,
    Bottom,
    BottomLeft,
    BottomRight,
};
const char *FrameHitName(FrameHit hit);

// The width of the resize band at each edge, in logical pixels.
inline constexpr int kFrameResizeBorder = 8;
inline constexpr int kTitleBarHeight = 32;

// Whether a window offers resize borders: it is not maximised and its size is
// not fixed (maximum equal to minimum with both minimum dimensions at least 1).
bool FrameResizable(bool maximized, int minWidth, int minHeight, int maxWidth, int maxHeight);

// The hit of point (x, y) in a window of width x height (window coordinates).
// With resize borders the bands of `border` pixels at the edges come first,
// corners before sides; otherwise, and inside, the maximise button when the
// point lies on it, else the client area (the caption is client area too: the
// title bar moves the window itself).
FrameHit FrameHitTest(int x, int y, int width, int height, int border, bool resizable, bool onMaxButton);

// The caption glyph shown for a code of the icon font (U+E921 minimise, U+E922
// maximise, U+E923 restore, U+E8BB close): the code itself when an icon font
// is installed, else a symbol of ordinary fonts with the same meaning.
QString CaptionGlyph(char16_t code);

class TitleBar : public QWidget {
    Q_OBJECT

public:
    TitleBar(QWidget *window, int flags);

    void UpdateTitle();
    void SetIcon(const QIcon &icon);
    void SetMaxButtonHover(bool hover);
    void SetActive(bool active);

    QWidget *Window() const { return window_; }
    QLabel *IconLabel() const { return iconLabel_; }
    QLabel *TitleLabel() const { return titleLabel_; }
    QToolButton *MinButton() const { return minButton_; }
    QToolButton *MaxButton() const { return maxButton_; }
    QToolButton *CloseButton() const { return closeButton_; }
    // The full, unelided title.
    const QString &Title() const { return title_; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void ToggleMaximized();

    QWidget *window_;
    QLabel *iconLabel_ = nullptr;
    QLabel *titleLabel_ = nullptr;
    QToolButton *minButton_ = nullptr;
    QToolButton *maxButton_ = nullptr;
    QToolButton *closeButton_ = nullptr;
    QString title_;
};

// Gives a window its title bar: a QMainWindow holds it as its menu widget, any
// other window gets it over a top contents margin of the bar's height.
TitleBar *InstallTitleBar(QWidget *window, int flags);

// The window-manager attributes recorded for a window.
struct WindowManagerAttributes {
    bool immersiveDarkMode = false;
    int cornerPreference = 0;  // 2: round corners
    int frameChanges = 0;      // how often the frame was asked to be recomputed
};

class FramelessHelper : public QObject {
    Q_OBJECT

public:
    static FramelessHelper *Instance();

    void RegisterWindow(QWidget *window, TitleBar *titleBar, bool topMargin);
    void ApplyDarkMode(bool dark);
    bool Dark() const { return dark_; }

    // The attributes recorded for a registered window (default ones when the
    // window is not registered), and whether it is registered.
    WindowManagerAttributes Attributes(const QWidget *window) const;
    // By identity only: the window may be gone.
    bool IsRegistered(const void *window) const;
    TitleBar *TitleBarOf(const QWidget *window) const;

    // Where a point of a registered window (window coordinates) lies.
    FrameHit HitTest(const QWidget *window, QPoint pos) const;

    bool eventFilter(QObject *object, QEvent *event) override;

private:
    struct Entry {
        QPointer<QWidget> window;
        QPointer<TitleBar> titleBar;
        bool topMargin = false;
        QPointer<QWindow> handle;
        WindowManagerAttributes attributes;
        FrameHit cursorHit = FrameHit::Client;
    };

    FramelessHelper() = default;
    Entry *FindEntry(const void *window);
    const Entry *FindEntry(const void *window) const;
    Entry *FindEntryByHandle(const QObject *handle);
    void WatchHandle(Entry &entry);
    void SetWindowManagerAttributes(Entry &entry);
    static void PlaceTitleBar(const Entry &entry);
    bool HandleWindowMouse(Entry &entry, QEvent *event);

    QHash<const void *, Entry> windows_;
    bool dark_ = false;
};
