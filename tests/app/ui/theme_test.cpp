/*
 * Checks the theme code from the inside out: the style sheet template with its token table, the
 * two palettes, and then the running application after a theme is applied. The fixture points the
 * registry store at a temporary directory, so a test chooses the saved theme or the system's apps
 * mode by writing a value and syncing before it calls the code under test. Palette, style sheet
 * and log belong to the whole process, so teardown detaches the log sink and goes back to the
 * light theme for the next test.
 */
#include "app/ui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QHoverEvent>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStyleOptionSpinBox>
#include <QTemporaryDir>

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "app/host/log/applogger.h"
#include "app/host/log/logformatter.h"
#include "app/service/registrysettings.h"
#include "app/ui/framelesshelper.h"
#include "envguard.h"
#include "qtapp.h"

namespace {

// Collects the text of log records for a test to compare. The base class holds its mutex around
// sink_it_, but messages is read without it, so read it when no other thread is logging.
class ThemeCaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> messages;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        // The payload is a view with a length and no promised terminating zero, hence the copy by
        // pointer and size.
        messages.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application object has to exist before a palette, a style sheet or a widget is
        // touched.
        uitest::App();
        ASSERT_TRUE(dir_.isValid());
        // Set before a test opens any settings, so that what it writes lands in its own directory.
        env_.Set("VESSIX_REGISTRY_DIR", dir_.path().toStdString());
        sink_ = std::make_shared<ThemeCaptureSink>();
        AppLog().AddAppender(sink_);
    }
    void TearDown() override
    {
        AppLog().RemoveAppender(sink_.get());
        Utilities::ApplyAppTheme(THEME_LIGHT);
    }

    // Takes a QVariant so that a test can also store text where a number is expected.
    static void SetAppsUseLightTheme(const QVariant &value)
    {
        auto s = RegistrySettings(QStringLiteral("Microsoft"), QStringLiteral("Windows"));
        s->setValue(QStringLiteral("CurrentVersion/Themes/Personalize/AppsUseLightTheme"), value);
        s->sync();
    }
    static void SetSelectedTheme(int kind)
    {
        auto s = AppSettings();
        s->setValue(QStringLiteral("selectedTheme"), kind);
        s->sync();
    }
    // Looks at the Window colour alone: #1E1E20 is the dark one, #F6F9FD the light one. A false
    // result therefore means "not dark" and does not prove that the light palette is in place.
    static bool AppliedDark() { return QApplication::palette().color(QPalette::Window) == QColor("#1E1E20"); }

    QTemporaryDir dir_;
    vxtest::EnvGuard env_;
    std::shared_ptr<ThemeCaptureSink> sink_;
};

TEST_F(ThemeTest, TemplateHasNoTokenLeftAfterReplacementInEitherTheme)
{
    QFile file(QString::fromLatin1(kThemeTemplatePath));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString sheet = QString::fromUtf8(file.readAll());
    ASSERT_TRUE(sheet.contains(QStringLiteral("@TITLEBAR_INACTIVE_TEXT@")));
    // Every token of the table is used by the template, and nothing of the
    // form "@NAME@" survives the replacement.
    const QRegularExpression leftover(QStringLiteral("@[A-Z0-9_]+@"));
    for (bool dark : {false, true}) {
        // A table entry that the template does not use fails here, with its name in the message.
        for (const auto &[token, colour] : ThemeTokens(dark))
            EXPECT_TRUE(sheet.contains(QLatin1String(token))) << token;
        const QString replaced = ReplaceThemeTokens(sheet, dark);
        EXPECT_FALSE(replaced.contains(leftover)) << replaced.toStdString();
        // Catches what the pattern above lets through, such as a lower-case "@bg@" or a single "@"
        // left by a mistyped token.
        EXPECT_FALSE(replaced.contains(u'@'));
    }
    // Both themes must define the same number of tokens. Adding one to the template means raising
    // both counts.
    EXPECT_EQ(ThemeTokens(false).size(), 21u);
    EXPECT_EQ(ThemeTokens(true).size(), 21u);
}

TEST_F(ThemeTest, LongerTokensAreNotTornByShorterOnes)
{
    // "@BG@" and "@BG2@", "@SURFACE@" and "@SURFACE2@": each replaced whole.
    EXPECT_EQ(ReplaceThemeTokens(QStringLiteral("@BG@ @BG2@ @SURFACE@ @SURFACE3@ @ACCENT2@"), true),
              QStringLiteral("#1E1E20 #232030 #252528 #3A3A40 #00CFFF"));
    // Matching is case-sensitive: "@bg@" stays as it is, while "@TEXT_MUTED@" becomes the light
    // theme's #53538C.
    EXPECT_EQ(ReplaceThemeTokens(QStringLiteral("@bg@ @TEXT_MUTED@"), false), QStringLiteral("@bg@ #53538C"));
}

// One palette entry with its expected colour in each theme, written as "#RRGGBB" text for QColor
// to parse.
struct ThemePaletteCase {
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    const char *dark;
    const char *light;
};

TEST_F(ThemeTest, PalettePerTheme)
{
    // Groups are mixed on purpose of coverage: Highlight in the dark theme is #4C00FF when active
    // but #3A3A40 when disabled, while Window is the same in both groups.
    const ThemePaletteCase cases[] = {
        {QPalette::Active, QPalette::Window, "#1E1E20", "#F6F9FD"},
        {QPalette::Inactive, QPalette::WindowText, "#E8E8EA", "#00003A"},
        {QPalette::Active, QPalette::AlternateBase, "#2A2A2E", "#EDF0F7"},
        {QPalette::Active, QPalette::Highlight, "#4C00FF", "#DCCFFF"},
        {QPalette::Active, QPalette::Link, "#00CFFF", "#3021B3"},
        {QPalette::Active, QPalette::PlaceholderText, "#6B6B73", "#A9AECB"},
        {QPalette::Active, QPalette::ToolTipBase, "#2D2D31", "#FFFFFF"},
        {QPalette::Disabled, QPalette::Window, "#1E1E20", "#F6F9FD"},
        {QPalette::Disabled, QPalette::Text, "#6B6B73", "#A9AECB"},
        {QPalette::Disabled, QPalette::Highlight, "#3A3A40", "#D5DAE8"},
        {QPalette::Disabled, QPalette::HighlightedText, "#6B6B73", "#A9AECB"},
        {QPalette::Active, QPalette::HighlightedText, "#FFFFFF", "#1A1033"},
    };
    const QPalette dark = MakeThemePalette(true);
    const QPalette light = MakeThemePalette(false);
    for (const auto &c : cases) {
        EXPECT_EQ(dark.color(c.group, c.role), QColor(c.dark)) << c.group << "/" << c.role;
        EXPECT_EQ(light.color(c.group, c.role), QColor(c.light)) << c.group << "/" << c.role;
    }
}

TEST_F(ThemeTest, ApplyInstallsPaletteSheetFontAndWindowFrames)
{
    QWidget window;
    // The title bar is installed before a theme is applied, so the frame attributes below show
    // that applying reaches windows that already exist.
    InstallTitleBar(&window, CAPTION_CLOSE);
    Utilities::ApplyAppTheme(THEME_DARK);
    EXPECT_TRUE(AppliedDark());
    EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("#19191B")));
    EXPECT_FALSE(qApp->styleSheet().contains(u'@'));
    EXPECT_EQ(QApplication::font().family(), QStringLiteral("Inter"));
    EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), 9.0);
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_TRUE(FramelessHelper::Instance()->Attributes(&window).immersiveDarkMode);
    EXPECT_EQ(FramelessHelper::Instance()->Attributes(&window).cornerPreference, 2);

    // A second apply on the same window must replace the sheet and turn the dark frame off again,
    // not add to the first.
    Utilities::ApplyAppTheme(THEME_LIGHT);
    EXPECT_FALSE(AppliedDark());
    EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("#F6F9FD")));
    EXPECT_FALSE(FramelessHelper::Instance()->Attributes(&window).immersiveDarkMode);
}

TEST_F(ThemeTest, UnknownKindIsLoggedAndChangesNothing)
{
    // Starts from dark because a wrong fallback to light would then be visible.
    Utilities::ApplyAppTheme(THEME_DARK);
    const QString sheet = qApp->styleSheet();
    Utilities::ApplyAppTheme(5);
    EXPECT_TRUE(AppliedDark());
    EXPECT_EQ(qApp->styleSheet(), sheet);
    // Stops here when nothing was logged, since back() on an empty vector is undefined.
    ASSERT_FALSE(sink_->messages.empty());
    EXPECT_EQ(sink_->messages.back(), "Unknown theme selected!");
}

TEST_F(ThemeTest, SavedThemeIsReadFromTheRegistryStore)
{
    SetSelectedTheme(THEME_DARK);
    ApplySavedTheme();
    EXPECT_TRUE(AppliedDark());
    SetSelectedTheme(THEME_LIGHT);
    ApplySavedTheme();
    EXPECT_FALSE(AppliedDark());
    // System follows the apps mode.
    SetAppsUseLightTheme(0);
    // The theme in force is light at this point, so a dark result can come only from the apps mode
    // written above.
    SetSelectedTheme(THEME_SYSTEM);
    ApplySavedTheme();
    EXPECT_TRUE(AppliedDark());
}

TEST_F(ThemeTest, MissingKeyFollowsTheAppsThemeAtEachCallWithoutSaving)
{
    SetAppsUseLightTheme(0);
    ApplySavedTheme();
    EXPECT_TRUE(AppliedDark());
    SetAppsUseLightTheme(1);
    ApplySavedTheme();
    EXPECT_FALSE(AppliedDark());
    // Had the first call saved the theme it found, the second would have kept dark instead of
    // following the change.
    EXPECT_FALSE(AppSettings()->contains(QStringLiteral("selectedTheme")));
}

TEST_F(ThemeTest, AppsThemeValueAndPaletteFallback)
{
    SetAppsUseLightTheme(1);
    EXPECT_FALSE(IsAppsThemeDark());
    SetAppsUseLightTheme(0);
    EXPECT_TRUE(IsAppsThemeDark());
    // A value that does not read as a number reads as 0: dark.
    SetAppsUseLightTheme(QStringLiteral("light"));
    EXPECT_TRUE(IsAppsThemeDark());
    // The shell's value is a value of its own.
    EXPECT_FALSE(IsSystemThemeDark());

    // Without the value: the application palette's Window lightness decides.
    auto s = RegistrySettings(QStringLiteral("Microsoft"), QStringLiteral("Windows"));
    s->remove(QStringLiteral("CurrentVersion/Themes/Personalize/AppsUseLightTheme"));
    s->sync();
    // With the value removed, the palette applied here is the input of the next check: Window
    // #1E1E20 is dark, #F6F9FD is light.
    Utilities::ApplyAppTheme(THEME_DARK);
    EXPECT_TRUE(IsAppsThemeDark());
    Utilities::ApplyAppTheme(THEME_LIGHT);
    EXPECT_FALSE(IsAppsThemeDark());
}

TEST_F(ThemeTest, DisabledButtonShowsArrowAndEnablingGivesPointingHand)
{
    Utilities::ApplyAppTheme(THEME_LIGHT);
    QPushButton button(QStringLiteral("Go"));
    button.setEnabled(false);
    button.show();
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
    button.setEnabled(true);
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    QLabel label(QStringLiteral("text"));
    label.show();
    // Qt sets this attribute on a widget that was given a cursor of its own, so the label must
    // have been left alone.
    EXPECT_FALSE(label.testAttribute(Qt::WA_SetCursor));
}

TEST_F(ThemeTest, SpinBoxShowsThePointingHandOnlyOverItsArrows)
{
    Utilities::ApplyAppTheme(THEME_LIGHT);
    QSpinBox spin;
    spin.resize(120, 30);
    spin.show();
    QStyleOptionSpinBox option;
    // The option is filled by hand because the spin box's own initStyleOption is protected. It has
    // to match the widget, or the arrow's rectangle would be computed for another layout.
    option.initFrom(&spin);
    option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    option.buttonSymbols = spin.buttonSymbols();
    option.frame = spin.hasFrame();
    const QPoint onUp =
        spin.style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, &spin).center();
    // Sends the hover event straight to the widget, as no real pointer moves here. sendEvent
    // returns after the event is handled, so the cursor can be read at once.
    const auto hover = [&](QEvent::Type type, QPoint pos) {
        QHoverEvent event(type, QPointF(pos), QPointF(spin.mapToGlobal(pos)), QPointF(pos));
        QCoreApplication::sendEvent(&spin, &event);
        return spin.cursor().shape();
    };
    EXPECT_EQ(hover(QEvent::HoverMove, onUp), Qt::PointingHandCursor);
    // A point near the left edge of the 120 by 30 box, over the text and away from the arrows.
    EXPECT_EQ(hover(QEvent::HoverMove, QPoint(10, 15)), Qt::ArrowCursor);
    EXPECT_EQ(hover(QEvent::HoverMove, onUp), Qt::PointingHandCursor);
    // The position is still over the arrow: the leave event itself must reset the cursor.
    EXPECT_EQ(hover(QEvent::HoverLeave, onUp), Qt::ArrowCursor);
    spin.setEnabled(false);
    EXPECT_EQ(hover(QEvent::HoverMove, onUp), Qt::ArrowCursor);
}

} // namespace
