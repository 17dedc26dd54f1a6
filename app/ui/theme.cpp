/*
 * Gives the application its dark or light look and changes the cursor over clickable controls.
 * ApplySavedTheme picks the saved kind or, without one, what Windows reports, and hands it to
 * ApplyAppTheme. That sets the icon, the palette and a style sheet whose colour tokens are
 * replaced from one of two tables, and finally tells the frameless helper. The first successful
 * choice of a theme also installs the cursor filter and the fonts, which later calls leave alone.
 */
#include "app/ui/theme.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QHoverEvent>
#include <QIcon>
#include <QPalette>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTabBar>

#include <algorithm>

#include "app/host/log/applogger.h"
#include "app/service/registrysettings.h"
#include "app/ui/framelesshelper.h"
#include "app/ui/pointercursorfilter.h"

namespace {

using ThemeTokenTable = std::vector<std::pair<const char *, const char *>>;

// Compares the text through string_view; comparing the char pointers themselves would order the
// entries by address.
ThemeTokenTable SortedThemeTokens(ThemeTokenTable table)
{
    std::sort(table.begin(), table.end(),
              [](const auto &a, const auto &b) { return std::string_view(a.first) < std::string_view(b.first); });
    return table;
}

// Built on the first call and kept until the program ends, so the reference handed out stays
// valid. Both tables need the same tokens: one missing here would stay in the dark style sheet as
// literal text.
const ThemeTokenTable &DarkThemeTokens()
{
    static const ThemeTokenTable table = SortedThemeTokens({
        {"@BG@", "#1E1E20"},
        {"@BG2@", "#232030"},
        {"@SURFACE@", "#252528"},
        {"@SURFACE2@", "#2D2D31"},
        {"@SURFACE3@", "#3A3A40"},
        {"@TEXT@", "#E8E8EA"},
        {"@TEXT_MUTED@", "#A6A6AD"},
        {"@TEXT_DISABLED@", "#6B6B73"},
        {"@ACCENT@", "#4C00FF"},
        {"@ACCENT_HOVER@", "#6B33FF"},
        {"@ACCENT_PRESSED@", "#3021B3"},
        {"@ACCENT2@", "#00CFFF"},
        {"@BORDER@", "#3E3E44"},
        {"@SELECTION_BG@", "#4C00FF"},
        {"@SELECTION_TEXT@", "#FFFFFF"},
        {"@TITLEBAR_BG@", "#19191B"},
        {"@TITLEBAR_TEXT@", "#E8E8EA"},
        {"@TITLEBAR_INACTIVE_TEXT@", "#6B6B73"},
        {"@SCROLL_TRACK@", "transparent"},
        {"@SCROLL_HANDLE@", "#3E3E44"},
        {"@SCROLL_HANDLE_HOVER@", "#6B33FF"},
    });
    return table;
}

// Has the same tokens as the dark table. Most style rules can therefore be written once, with only
// the values changing.
const ThemeTokenTable &LightThemeTokens()
{
    static const ThemeTokenTable table = SortedThemeTokens({
        {"@BG@", "#F6F9FD"},
        {"@BG2@", "#EFEBFB"},
        {"@SURFACE@", "#FFFFFF"},
        {"@SURFACE2@", "#EDF0F7"},
        {"@SURFACE3@", "#E2E6F2"},
        {"@TEXT@", "#00003A"},
        {"@TEXT_MUTED@", "#53538C"},
        {"@TEXT_DISABLED@", "#A9AECB"},
        {"@ACCENT@", "#4C00FF"},
        {"@ACCENT_HOVER@", "#6B33FF"},
        {"@ACCENT_PRESSED@", "#3021B3"},
        {"@ACCENT2@", "#00CFFF"},
        {"@BORDER@", "#D5DAE8"},
        {"@SELECTION_BG@", "#DCCFFF"},
        {"@SELECTION_TEXT@", "#1A1033"},
        {"@TITLEBAR_BG@", "#FFFFFF"},
        {"@TITLEBAR_TEXT@", "#00003A"},
        {"@TITLEBAR_INACTIVE_TEXT@", "#A9AECB"},
        {"@SCROLL_TRACK@", "transparent"},
        {"@SCROLL_HANDLE@", "#C9CEDF"},
        {"@SCROLL_HANDLE_HOVER@", "#4C00FF"},
    });
    return table;
}

// The personalisation value of the current user: whether it exists, and whether
// it reads as 0 (dark). A non-numeric value reads as 0.
bool ReadPersonalizeValueIsDark(const char *name, bool &dark)
{
    auto settings = RegistrySettings(QStringLiteral("Microsoft"), QStringLiteral("Windows"));
    const QString key = QStringLiteral("CurrentVersion/Themes/Personalize/") + QLatin1String(name);
    if (!settings->contains(key))
        return false;
    dark = settings->value(key).toInt() == 0;
    return true;
}

// Without the registry value, the lightness of the application's window colour decides: #1E1E20
// has 31 and counts as dark, #F6F9FD has 249 and counts as light. Once a theme has been applied,
// that colour comes from its palette.
bool PersonalizeThemeIsDark(const char *name)
{
    bool dark = false;
    if (ReadPersonalizeValueIsDark(name, dark))
        return dark;
    // The palette belongs to QApplication; a process with only a core application is reported as
    // light.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return false;
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

// Shared by the whole process. A second pass through the setup would add another event filter to
// the application.
bool g_themeOnceDone = false;

} // namespace

bool IsAppsThemeDark()
{
    return PersonalizeThemeIsDark("AppsUseLightTheme");
}

// Windows keeps this setting apart from the one for apps, so the two functions can give different
// answers.
bool IsSystemThemeDark()
{
    return PersonalizeThemeIsDark("SystemUsesLightTheme");
}

// A saved choice wins over the Windows setting. Without one the detected theme is applied but not
// saved, so the next call detects it again.
void ApplySavedTheme()
{
    auto settings = AppSettings();
    int kind;
    if (settings->contains(QStringLiteral("selectedTheme")))
        kind = settings->value(QStringLiteral("selectedTheme")).toInt();
    else
        kind = IsAppsThemeDark() ? THEME_DARK : THEME_LIGHT;
    Utilities::ApplyAppTheme(kind);
}

const std::vector<std::pair<const char *, const char *>> &ThemeTokens(bool dark)
{
    return dark ? DarkThemeTokens() : LightThemeTokens();
}

// The order of the replacements does not matter: the closing @ keeps @BG@ from matching inside
// @BG2@, and no colour value contains an @ that could form a new token.
QString ReplaceThemeTokens(const QString &sheet, bool dark)
{
    QString result = sheet;
    for (const auto &[token, colour] : ThemeTokens(dark))
        result.replace(QLatin1String(token), QLatin1String(colour), Qt::CaseSensitive);
    return result;
}

// Apart from the dark AlternateBase, each colour here is also a value in the token table of its
// theme, but written out again: a colour changed in one place has to be changed in the other, or
// widgets drawn from the palette differ from those styled by the sheet. The progress bar and the
// speed graph take their background and text colours from this palette.
QPalette MakeThemePalette(bool dark)
{
    const auto c = [dark](const char *darkColour, const char *lightColour) {
        return QColor(QLatin1String(dark ? darkColour : lightColour));
    };
    QPalette p;
    p.setColor(QPalette::Window, c("#1E1E20", "#F6F9FD"));
    p.setColor(QPalette::WindowText, c("#E8E8EA", "#00003A"));
    p.setColor(QPalette::Base, c("#252528", "#FFFFFF"));
    p.setColor(QPalette::AlternateBase, c("#2A2A2E", "#EDF0F7"));
    p.setColor(QPalette::Text, c("#E8E8EA", "#00003A"));
    p.setColor(QPalette::Button, c("#2D2D31", "#EDF0F7"));
    p.setColor(QPalette::ButtonText, c("#E8E8EA", "#00003A"));
    p.setColor(QPalette::Highlight, c("#4C00FF", "#DCCFFF"));
    p.setColor(QPalette::HighlightedText, c("#FFFFFF", "#1A1033"));
    p.setColor(QPalette::Link, c("#00CFFF", "#3021B3"));
    p.setColor(QPalette::PlaceholderText, c("#6B6B73", "#A9AECB"));
    p.setColor(QPalette::ToolTipBase, c("#2D2D31", "#FFFFFF"));
    p.setColor(QPalette::ToolTipText, c("#E8E8EA", "#00003A"));
    // The calls above set a role for all colour groups at once, so the disabled colours must come
    // after them or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, c("#6B6B73", "#A9AECB"));
    p.setColor(QPalette::Disabled, QPalette::Text, c("#6B6B73", "#A9AECB"));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, c("#6B6B73", "#A9AECB"));
    p.setColor(QPalette::Disabled, QPalette::Highlight, c("#3A3A40", "#D5DAE8"));
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, c("#6B6B73", "#A9AECB"));
    return p;
}

namespace Utilities {

void ApplyAppTheme(int kind)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app) {
        VXLOG(LOG_ERROR) << "Failed to apply theme";
        return;
    }
    // The kind is resolved before anything is touched, so an unknown one leaves the current look
    // as it is.
    bool dark;
    switch (kind) {
    case THEME_SYSTEM: dark = IsAppsThemeDark(); break;
    case THEME_LIGHT: dark = false; break;
    case THEME_DARK: dark = true; break;
    default: VXLOG(LOG_ERROR) << "Unknown theme selected!"; return;
    }

    if (!g_themeOnceDone) {
        // The application is the filter's parent and deletes it. Installed here, it sees the
        // Polish event of widgets that are first shown later.
        app->installEventFilter(new PointerCursorFilter(app));
        // Registering the files from the resources makes the family known by name even where it is
        // not installed.
        for (const char *font : {":/fonts/Inter-Regular.otf", ":/fonts/Inter-Medium.otf", ":/fonts/Inter-SemiBold.otf"})
            QFontDatabase::addApplicationFont(QLatin1String(font));
        QFont font(QStringLiteral("Inter"));
        font.setPointSizeF(9.0);
        QApplication::setFont(font);
        g_themeOnceDone = true;
    }

    QApplication::setWindowIcon(QIcon(QLatin1String(dark ? kIconDarkPath : kIconLightPath)));
    QApplication::setPalette(MakeThemePalette(dark));

    // If the template cannot be read, the icon and palette have already changed while the previous
    // style sheet stays in force, and the window frames are still switched below.
    QFile file{QLatin1String(kThemeTemplatePath)};
    if (file.open(QIODevice::ReadOnly)) {
        app->setStyleSheet(ReplaceThemeTokens(QString::fromUtf8(file.readAll()), dark));
    } else {
        VXLOG(LOG_ERROR) << "Failed to open theme: " << file.errorString().toStdString();
    }

    FramelessHelper::Instance()->ApplyDarkMode(dark);
}

} // namespace Utilities

// As the application's filter it sees the events of all kinds of objects, not just widgets, so
// each case checks the type with a cast first. Polish sets the cursor before a control is first
// shown, and EnabledChange switches it when the control is enabled or disabled.
bool PointerCursorFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Polish:
    case QEvent::EnabledChange: {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && (qobject_cast<QAbstractButton *>(widget) || qobject_cast<QComboBox *>(widget) ||
                       qobject_cast<QTabBar *>(widget)))
            widget->setCursor(widget->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        break;
    }
    case QEvent::HoverMove:
    case QEvent::HoverLeave: {
        auto *spin = qobject_cast<QAbstractSpinBox *>(watched);
        if (!spin)
            break;
        // Stays false when the mouse leaves or the box is disabled, so both put the plain arrow
        // back.
        bool onArrows = false;
        if (event->type() == QEvent::HoverMove && spin->isEnabled()) {
            const QPoint pos = static_cast<QHoverEvent *>(event)->position().toPoint();
            // The style works out the arrow rectangles from this option, so it has to match the
            // box's size, symbols and frame; otherwise the tested areas would not lie where the
            // arrows are drawn.
            QStyleOptionSpinBox option;
            option.initFrom(spin);
            option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
            option.buttonSymbols = spin->buttonSymbols();
            option.frame = spin->hasFrame();
            const QStyle *style = spin->style();
            onArrows = style->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, spin).contains(pos) ||
                       style->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxDown, spin).contains(pos);
        }
        spin->setCursor(onArrows ? Qt::PointingHandCursor : Qt::ArrowCursor);
        break;
    }
    default: break;
    }
    return false;
}
