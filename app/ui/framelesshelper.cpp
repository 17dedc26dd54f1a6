/*
 * Replaces the system frame of a window with a drawn title bar and does the frame's work: moving,
 * edge resizing, maximizing and the resize cursors. InstallTitleBar builds a TitleBar, places it
 * in the window and registers both with the single FramelessHelper, which keeps one entry per
 * window and filters the events of the widget and of its native QWindow. Mouse events on the
 * QWindow are hit-tested first, so a press in the resize band starts a system resize before a
 * child widget sees it, while other presses reach the bar and its buttons. Widget events keep the
 * bar's position, maximize glyph and active look in step with the window. The override cursor flag
 * is shared by all windows.
 */
#include "app/ui/framelesshelper.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QToolButton>
#include <QWindow>

namespace {

// Private use code points, which show as symbols only in the icon fonts named below; CaptionGlyph
// swaps them for ordinary characters when neither font is installed.
constexpr char16_t kGlyphMinimize = 0xE921;
constexpr char16_t kGlyphMaximize = 0xE922;
constexpr char16_t kGlyphRestore = 0xE923;
constexpr char16_t kGlyphClose = 0xE8BB;

// The installed caption icon font, or empty when there is none.
QString FramelessIconFontFamily()
{
    const QStringList families = QFontDatabase::families();
    // Order is preference: with both installed, the first one is taken.
    for (const char *name : {"Segoe Fluent Icons", "Segoe MDL2 Assets"}) {
        if (families.contains(QLatin1String(name), Qt::CaseSensitive))
            return QLatin1String(name);
    }
    return {};
}

// The size goes with the kind of glyph: 10 pixels for the icon font, 13 for the ordinary
// characters that CaptionGlyph falls back to.
QFont CaptionIconFont()
{
    QFont font;
    const QString family = FramelessIconFontFamily();
    if (!family.isEmpty()) {
        font.setFamily(family);
        font.setPixelSize(10);
    } else {
        font.setPixelSize(13);
    }
    return font;
}

// Sets a dynamic property and re-polishes the widget so the style sheet applies
// at once; an unchanged value is left alone.
void FramelessSetStyleProperty(QWidget *widget, const char *name, bool value)
{
    // Null is a normal case here: a bar without a maximize button passes its null pointer through
    // SetMaxButtonHover.
    if (!widget)
        return;
    // An unset property reads as an invalid variant whose toBool is false, so without isValid a
    // first value of false would be mistaken for no change. Skipping equal values also spares a
    // re-polish on each mouse move.
    const QVariant current = widget->property(name);
    if (current.isValid() && current.toBool() == value)
        return;
    widget->setProperty(name, value);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// The bar is the button's parent and so deletes it. The button takes no focus, so clicking it
// leaves the keyboard focus in the window's content.
QToolButton *MakeCaptionButton(TitleBar *bar, const char *objectName, char16_t glyph)
{
    auto *button = new QToolButton(bar);
    button->setObjectName(QLatin1String(objectName));
    button->setText(CaptionGlyph(glyph));
    button->setFont(CaptionIconFont());
    button->setFixedSize(46, kTitleBarHeight);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// Client and MaxButton give no edges, which HandleWindowMouse takes as a press that is not a
// resize.
Qt::Edges FramelessEdgesOf(FrameHit hit)
{
    switch (hit) {
    case FrameHit::Left: return Qt::LeftEdge;
    case FrameHit::Right: return Qt::RightEdge;
    case FrameHit::Top: return Qt::TopEdge;
    case FrameHit::Bottom: return Qt::BottomEdge;
    case FrameHit::TopLeft: return Qt::TopEdge | Qt::LeftEdge;
    case FrameHit::TopRight: return Qt::TopEdge | Qt::RightEdge;
    case FrameHit::BottomLeft: return Qt::BottomEdge | Qt::LeftEdge;
    case FrameHit::BottomRight: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
    }
}

// Opposite corners share a diagonal: SizeFDiagCursor runs from top left to bottom right,
// SizeBDiagCursor the other way.
Qt::CursorShape FramelessCursorOf(FrameHit hit)
{
    switch (hit) {
    case FrameHit::Left:
    case FrameHit::Right: return Qt::SizeHorCursor;
    case FrameHit::Top:
    case FrameHit::Bottom: return Qt::SizeVerCursor;
    case FrameHit::TopLeft:
    case FrameHit::BottomRight: return Qt::SizeFDiagCursor;
    case FrameHit::TopRight:
    case FrameHit::BottomLeft: return Qt::SizeBDiagCursor;
    default: return Qt::ArrowCursor;
    }
}

// Whether this helper has an override cursor pushed for a resize band.
bool g_framelessOverrideCursor = false;

// Override cursors form a stack for the whole application, so this pushes one entry at most and
// pops it once. Moving from Left to TopLeft changes the entry already pushed; a second push would
// leave a resize cursor behind after the single restore.
void FramelessShowEdgeCursor(FrameHit hit)
{
    if (hit == FrameHit::Client || hit == FrameHit::MaxButton) {
        if (g_framelessOverrideCursor) {
            QGuiApplication::restoreOverrideCursor();
            g_framelessOverrideCursor = false;
        }
        return;
    }
    if (g_framelessOverrideCursor) {
        QGuiApplication::changeOverrideCursor(FramelessCursorOf(hit));
    } else {
        QGuiApplication::setOverrideCursor(FramelessCursorOf(hit));
        g_framelessOverrideCursor = true;
    }
}

} // namespace

// There is no default case, so a compiler that checks switches can point out an enumerator without
// a name; the final "?" covers a value outside the enumeration.
const char *FrameHitName(FrameHit hit)
{
    switch (hit) {
    case FrameHit::Client: return "Client";
    case FrameHit::MaxButton: return "MaxButton";
    case FrameHit::Left: return "Left";
    case FrameHit::Right: return "Right";
    case FrameHit::Top: return "Top";
    case FrameHit::TopLeft: return "TopLeft";
    case FrameHit::TopRight: return "TopRight";
    case FrameHit::Bottom: return "Bottom";
    case FrameHit::BottomLeft: return "BottomLeft";
    case FrameHit::BottomRight: return "BottomRight";
    }
    return "?";
}

// A window is fixed only when both dimensions are pinned to a size of at least 1. With minimum and
// maximum both 400x300 it is not resizable; with the width alone pinned to 400 it still is, and
// all its edges remain active.
bool FrameResizable(bool maximized, int minWidth, int minHeight, int maxWidth, int maxHeight)
{
    if (maximized)
        return false;
    const bool fixed = maxWidth == minWidth && maxHeight == minHeight && minWidth >= 1 && minHeight >= 1;
    return !fixed;
}

// Takes plain numbers, so it needs no window. With a border of 8 in an 800x600 window, the left
// band is x 0 to 7 and the right band starts at 792: (3, 5) is TopLeft and (795, 300) is Right.
FrameHit FrameHitTest(int x, int y, int width, int height, int border, bool resizable, bool onMaxButton)
{
    if (resizable) {
        const bool top = y < border;
        const bool bottom = y >= height - border;
        const bool left = x < border;
        const bool right = x >= width - border;
        // Corners come before edges, because a corner point also satisfies both edge tests and
        // would otherwise never be reported as a corner.
        if (top && left)
            return FrameHit::TopLeft;
        if (top && right)
            return FrameHit::TopRight;
        if (bottom && left)
            return FrameHit::BottomLeft;
        if (bottom && right)
            return FrameHit::BottomRight;
        if (top)
            return FrameHit::Top;
        if (bottom)
            return FrameHit::Bottom;
        if (left)
            return FrameHit::Left;
        if (right)
            return FrameHit::Right;
    }
    // Reached inside the band only when the window cannot be resized. In a resizable window the
    // band wins over the maximize button, so the button's topmost pixels resize; in a maximized
    // one they belong to the button.
    return onMaxButton ? FrameHit::MaxButton : FrameHit::Client;
}

QString CaptionGlyph(char16_t code)
{
    // Looked up once, at the first call, and kept for the rest of the run. That call needs a
    // running GUI application, since it queries the font database.
    static const bool iconFont = !FramelessIconFontFamily().isEmpty();
    if (iconFont)
        return QString(QChar(code));
    switch (code) {
    case kGlyphMinimize: return QString(QChar(0x2500));  // ─
    case kGlyphMaximize: return QString(QChar(0x25A1));  // □
    case kGlyphRestore: return QString(QChar(0x2750));   // ❐
    case kGlyphClose: return QString(QChar(0x2715));     // ✕
    default: return QString(QChar(code));
    }
}

// ---- TitleBar -----------------------------------------------------------

TitleBar::TitleBar(QWidget *window, int flags) : QWidget(window), window_(window)
{
    setObjectName(QStringLiteral("TitleBar"));
    setFixedHeight(kTitleBarHeight);
    // Style sheets paint a plain QWidget's background only with this set.
    setAttribute(Qt::WA_StyledBackground, true);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 0, 0);
    layout->setSpacing(6);

    iconLabel_ = new QLabel(this);
    iconLabel_->setObjectName(QStringLiteral("TitleBarIcon"));
    iconLabel_->setFixedSize(16, 16);
    iconLabel_->setScaledContents(true);
    layout->addWidget(iconLabel_, 0);

    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName(QStringLiteral("TitleBarTitle"));
    // Ignored keeps the text's width out of the layout: a long title does not widen the window,
    // and the label just takes the space left between icon and buttons.
    titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Titles can carry file names: never read them as rich text.
    titleLabel_->setTextFormat(Qt::PlainText);
    layout->addWidget(titleLabel_, 1);

    // Buttons that are not asked for are not created. Later code tests the pointers, so a missing
    // maximize button also turns off double-click maximizing and the matching menu entries.
    if (flags & CAPTION_MINIMIZE) {
        minButton_ = MakeCaptionButton(this, "TitleBarMinButton", kGlyphMinimize);
        connect(minButton_, &QToolButton::clicked, window_, &QWidget::showMinimized);
        layout->addWidget(minButton_);
    }
    if (flags & CAPTION_MAXIMIZE) {
        maxButton_ = MakeCaptionButton(this, "TitleBarMaxButton", kGlyphMaximize);
        // "windowMaximized": QWidget already has a read-only "maximized" property
        // (the button's own state), which a dynamic property cannot shadow.
        maxButton_->setProperty("windowMaximized", false);
        maxButton_->setProperty("hover", false);
        connect(maxButton_, &QToolButton::clicked, this, &TitleBar::ToggleMaximized);
        layout->addWidget(maxButton_);
    }
    if (flags & CAPTION_CLOSE) {
        closeButton_ = MakeCaptionButton(this, "TitleBarCloseButton", kGlyphClose);
        connect(closeButton_, &QToolButton::clicked, window_, &QWidget::close);
        layout->addWidget(closeButton_);
    }
    // The bar starts out in its active look; SetActive updates it when the helper sees the
    // window's activation change.
    setProperty("active", true);
    titleLabel_->setProperty("active", true);

    // Title and icon are read once here because the signals connected below report only later
    // changes.
    title_ = window_->windowTitle();
    UpdateTitle();
    SetIcon(window_->windowIcon());
    connect(window_, &QWidget::windowTitleChanged, this, [this](const QString &title) {
        title_ = title;
        UpdateTitle();
    });
    connect(window_, &QWidget::windowIconChanged, this, &TitleBar::SetIcon);
}

// Elides from the full title in title_, not from the label's text, which may already be shortened;
// otherwise widening the window could not bring the cut part back.
void TitleBar::UpdateTitle()
{
    const int width = std::max(0, titleLabel_->width());
    titleLabel_->setText(titleLabel_->fontMetrics().elidedText(title_, Qt::ElideRight, width));
}

// Also the slot for the window's icon changes. A null icon falls back to the application's, so
// clearing the window icon does not blank the label.
void TitleBar::SetIcon(const QIcon &icon)
{
    const QIcon shown = icon.isNull() ? QApplication::windowIcon() : icon;
    iconLabel_->setPixmap(shown.pixmap(QSize(16, 16), QIcon::Normal, QIcon::Off));
}

// The helper sets this from its own hit test on the window, so the button's look follows the
// frame's idea of where the pointer is.
void TitleBar::SetMaxButtonHover(bool hover)
{
    FramelessSetStyleProperty(maxButton_, "hover", hover);
}

// Bar and label each carry their own "active" property, so both have to be set and re-polished.
void TitleBar::SetActive(bool active)
{
    FramelessSetStyleProperty(this, "active", active);
    FramelessSetStyleProperty(titleLabel_, "active", active);
}

// Only asks for the state change. The button's glyph is switched in the helper's event filter once
// the window reports its new state.
void TitleBar::ToggleMaximized()
{
    if (window_->isMaximized())
        window_->showNormal();
    else
        window_->showMaximized();
}

void TitleBar::mousePressEvent(QMouseEvent *event)
{
    // The handle is null until the native window exists; the press then takes the default path.
    // Otherwise the platform runs the whole move, so no move events are tracked here. Presses in
    // the resize band do not get this far, as the helper consumes them.
    QWindow *handle = window_->windowHandle();
    if (event->button() == Qt::LeftButton && handle) {
        handle->startSystemMove();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && maxButton_) {
        ToggleMaximized();
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void TitleBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The room for the title changed, so the cut has to be worked out again.
    UpdateTitle();
}

void TitleBar::contextMenuEvent(QContextMenuEvent *event)
{
    // The window menu: what the caption buttons offer, and moving and closing.
    QMenu menu(this);
    // Read before the menu opens, so Restore and Maximize are never both enabled; without a
    // maximize button both are disabled.
    const bool maximized = window_->isMaximized();
    QAction *restore = menu.addAction(QCoreApplication::translate("TitleBar", "Restore"));
    restore->setEnabled(maxButton_ && maximized);
    QAction *minimize = menu.addAction(QCoreApplication::translate("TitleBar", "Minimize"));
    minimize->setEnabled(minButton_ != nullptr);
    QAction *maximize = menu.addAction(QCoreApplication::translate("TitleBar", "Maximize"));
    maximize->setEnabled(maxButton_ && !maximized);
    menu.addSeparator();
    QAction *close = menu.addAction(QCoreApplication::translate("TitleBar", "Close"));
    // exec blocks until the menu closes and returns null when it is dismissed; null matches none
    // of the actions, so nothing happens.
    QAction *chosen = menu.exec(event->globalPos());
    if (chosen == restore)
        window_->showNormal();
    else if (chosen == minimize)
        window_->showMinimized();
    else if (chosen == maximize)
        window_->showMaximized();
    else if (chosen == close)
        window_->close();
    event->accept();
}

// Call it before the window is shown, since registering changes the window flags. A QMainWindow
// lays the bar out itself in its menu slot, replacing a menu bar set there. Other widgets get a
// top margin of the bar's height, which overwrites their previous contents margins, and the helper
// then has to position the bar.
TitleBar *InstallTitleBar(QWidget *window, int flags)
{
    auto *bar = new TitleBar(window, flags);
    if (auto *main = qobject_cast<QMainWindow *>(window)) {
        main->setMenuWidget(bar);
        FramelessHelper::Instance()->RegisterWindow(window, bar, false);
    } else {
        window->setContentsMargins(0, kTitleBarHeight, 0, 0);
        FramelessHelper::Instance()->RegisterWindow(window, bar, true);
    }
    return bar;
}

// ---- FramelessHelper ----------------------------------------------------

FramelessHelper *FramelessHelper::Instance()
{
    // Created on first use and not deleted here, so the event filter outlives the windows it
    // watches.
    static FramelessHelper *instance = new FramelessHelper();
    return instance;
}

// Changing the frameless flag makes Qt hide a window that is already visible, so it must be shown
// again afterwards. Registering the same window again resets its entry.
void FramelessHelper::RegisterWindow(QWidget *window, TitleBar *titleBar, bool topMargin)
{
    window->setWindowFlag(Qt::FramelessWindowHint, true);
    // Without it windowHandle could still be null and WatchHandle would have no QWindow to filter.
    window->winId();  // creates the native window

    // Tested before operator[] inserts the entry, so that registering again does not connect to
    // destroyed a second time.
    const bool known = windows_.contains(static_cast<const void *>(window));
    Entry &entry = windows_[static_cast<const void *>(window)];
    // Clearing the handle makes WatchHandle install its filter again; Qt keeps one installation
    // per filter object, so events do not arrive twice.
    entry = Entry{};
    entry.window = window;
    entry.titleBar = titleBar;
    entry.topMargin = topMargin;

    window->installEventFilter(this);
    if (!known) {
        // By the time destroyed is emitted the widget part is gone, so the pointer serves purely
        // as a key. The QObject address equals the stored QWidget address because QObject is
        // QWidget's first base; eventFilter's lookup relies on this too.
        connect(window, &QObject::destroyed, this, [this](QObject *object) {
            windows_.remove(static_cast<const void *>(object));
        });
    }
    if (topMargin)
        PlaceTitleBar(entry);
    WatchHandle(entry);
    SetWindowManagerAttributes(entry);
}

// Moves the filter from the old QWindow to the current one. An unchanged handle is left alone, and
// a missing window or native window ends with no handle being watched.
void FramelessHelper::WatchHandle(Entry &entry)
{
    QWindow *handle = entry.window ? entry.window->windowHandle() : nullptr;
    if (entry.handle == handle)
        return;
    if (entry.handle)
        entry.handle->removeEventFilter(this);
    entry.handle = handle;
    if (handle)
        handle->installEventFilter(this);
}

// Runs at registration and again for a new native window, and counts each run in frameChanges;
// ApplyDarkMode sets the same values without counting.
void FramelessHelper::SetWindowManagerAttributes(Entry &entry)
{
    entry.attributes.immersiveDarkMode = dark_;
    entry.attributes.cornerPreference = 2;
    ++entry.attributes.frameChanges;
}

void FramelessHelper::ApplyDarkMode(bool dark)
{
    // Kept for windows registered later, which read it in SetWindowManagerAttributes.
    dark_ = dark;
    for (Entry &entry : windows_) {
        entry.attributes.immersiveDarkMode = dark;
        entry.attributes.cornerPreference = 2;
        // Setting the icon again fetches its pixmap anew.
        if (entry.titleBar && entry.window)
            entry.titleBar->SetIcon(entry.window->windowIcon());
    }
}

// Treats an entry whose window is gone as not found, so callers may use entry->window unchecked.
// The result points into windows_ and must not be kept across a registration or removal.
FramelessHelper::Entry *FramelessHelper::FindEntry(const void *window)
{
    auto it = windows_.find(window);
    if (it == windows_.end() || !it->window)
        return nullptr;
    return &*it;
}

const FramelessHelper::Entry *FramelessHelper::FindEntry(const void *window) const
{
    auto it = windows_.find(window);
    if (it == windows_.end() || !it->window)
        return nullptr;
    return &*it;
}

// The map is keyed by widget, so finding the owner of a native window takes a walk over the
// entries.
FramelessHelper::Entry *FramelessHelper::FindEntryByHandle(const QObject *handle)
{
    for (Entry &entry : windows_) {
        if (entry.handle == handle && entry.window)
            return &entry;
    }
    return nullptr;
}

WindowManagerAttributes FramelessHelper::Attributes(const QWidget *window) const
{
    const Entry *entry = FindEntry(window);
    return entry ? entry->attributes : WindowManagerAttributes{};
}

bool FramelessHelper::IsRegistered(const void *window) const
{
    return FindEntry(window) != nullptr;
}

TitleBar *FramelessHelper::TitleBarOf(const QWidget *window) const
{
    const Entry *entry = FindEntry(window);
    return entry ? entry->titleBar.data() : nullptr;
}

// Needed only for entries with topMargin, whose bar is in no layout. It spans the window's width,
// keeps its own height and is raised above its siblings.
void FramelessHelper::PlaceTitleBar(const Entry &entry)
{
    if (!entry.window || !entry.titleBar)
        return;
    entry.titleBar->setGeometry(0, 0, entry.window->width(), entry.titleBar->height());
    entry.titleBar->raise();
}

// Takes a position in window coordinates; an unregistered window is Client everywhere.
FrameHit FramelessHelper::HitTest(const QWidget *window, QPoint pos) const
{
    const Entry *entry = FindEntry(window);
    if (!entry)
        return FrameHit::Client;
    const QSize min = window->minimumSize();
    const QSize max = window->maximumSize();
    const bool resizable = FrameResizable(window->isMaximized(), min.width(), min.height(), max.width(), max.height());
    bool onMaxButton = false;
    if (entry->titleBar && entry->titleBar->MaxButton()) {
        QToolButton *button = entry->titleBar->MaxButton();
        // The button sits inside the bar, so its rectangle is mapped to the window before it is
        // compared with pos.
        const QRect rect(button->mapTo(window, QPoint(0, 0)), button->size());
        onMaxButton = button->isVisible() && rect.contains(pos);
    }
    return FrameHitTest(pos.x(), pos.y(), window->width(), window->height(), kFrameResizeBorder, resizable, onMaxButton);
}

// Gets events from the native window before Qt passes them on to the child widgets. Returning true
// keeps an event from them, which happens only for a press that starts a resize.
bool FramelessHelper::HandleWindowMouse(Entry &entry, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const FrameHit hit = HitTest(entry.window, mouse->position().toPoint());
        // With a button held the cursor stays as it is, so a drag crossing the band does not
        // flicker. cursorHit limits cursor changes to moves that enter a different zone.
        if (mouse->buttons() == Qt::NoButton && hit != entry.cursorHit) {
            entry.cursorHit = hit;
            FramelessShowEdgeCursor(hit);
        }
        if (entry.titleBar)
            entry.titleBar->SetMaxButtonHover(hit == FrameHit::MaxButton);
        return false;
    }
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const Qt::Edges edges = FramelessEdgesOf(HitTest(entry.window, mouse->position().toPoint()));
        // No edges means the press is on the content, the bar or a button and must pass through to
        // it.
        if (!edges || !entry.handle)
            return false;
        entry.handle->startSystemResize(edges);
        return true;
    }
    case QEvent::Leave:
        // The override cursor applies to the whole application and would stay after the pointer
        // left the window. Resetting cursorHit makes a return into the same band count as a change
        // again.
        entry.cursorHit = FrameHit::Client;
        FramelessShowEdgeCursor(FrameHit::Client);
        if (entry.titleBar)
            entry.titleBar->SetMaxButtonHover(false);
        return false;
    default: return false;
    }
}

bool FramelessHelper::eventFilter(QObject *object, QEvent *event)
{
    // The filter sits on both the widget and its QWindow. isWindowType is true for a QWindow
    // alone, even when the widget is a top-level window, so it separates mouse handling from the
    // widget events below.
    if (object->isWindowType()) {
        Entry *entry = FindEntryByHandle(object);
        return entry ? HandleWindowMouse(*entry, event) : false;
    }
    Entry *entry = FindEntry(object);
    if (!entry)
        return false;
    switch (event->type()) {
    case QEvent::Resize:
        // In a QMainWindow the layout moves the bar, so nothing is done for it here.
        if (entry->topMargin)
            PlaceTitleBar(*entry);
        break;
    case QEvent::WindowStateChange:
        if (entry->titleBar && entry->titleBar->MaxButton()) {
            // Follows the state the window reports, so changes made by the window manager update
            // the button as well as clicks do.
            const bool maximized = entry->window->isMaximized();
            QToolButton *button = entry->titleBar->MaxButton();
            button->setText(CaptionGlyph(maximized ? kGlyphRestore : kGlyphMaximize));
            FramelessSetStyleProperty(button, "windowMaximized", maximized);
        }
        break;
    case QEvent::ActivationChange:
        if (entry->titleBar)
            entry->titleBar->SetActive(entry->window->isActiveWindow());
        break;
    case QEvent::WinIdChange:
    case QEvent::Show:
        // A new native window: watch it and give it the attributes again.
        if (entry->handle != entry->window->windowHandle()) {
            WatchHandle(*entry);
            SetWindowManagerAttributes(*entry);
        }
        break;
    default: break;
    }
    // Widget events are only observed; the window still handles each of them itself.
    return false;
}
