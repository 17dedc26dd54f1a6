#include "app/ui/aboutwindow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDate>
#include <QImage>
#include <QLabel>
#include <QTextEdit>

#include "app/ui/framelesshelper.h"
#include "app/ui/theme.h"
#include "qtapp.h"

namespace {

class AboutWindowTest : public ::testing::Test {
protected:
    // Qt widgets need the application object to exist before they are constructed.
    void SetUp() override { uitest::App(); }
};

TEST_F(AboutWindowTest, EveryStandaloneYearBecomesTheGivenYear)
{
    // A year is four digits from 1900 to 2099 with no digit beside them. Both ends of 2019-2024
    // are replaced separately, 12024 and 20245 are longer numbers, and 1899 and 2100 lie just
    // outside the range.
    struct {
        const char *text;
        const char *expected;
    } const cases[] = {
        {"Copyright (c) 2019-2024 Vantorix", "Copyright (c) 2031-2031 Vantorix"},
        {"(c) 1999 and 2000", "(c) 2031 and 2031"},
        {"build 12024, 1899, 2100, 20245", "build 12024, 1899, 2100, 20245"},
        {"no year", "no year"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AboutWindow::WithYear(QString::fromLatin1(c.text), 2031), QString::fromLatin1(c.expected)) << c.text;
}

TEST_F(AboutWindowTest, ShowsTheCurrentYearTheBuildDateAndTheRevision)
{
    AboutWindow window(QStringLiteral("Vessix/1.0/NTX64/123"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("About"));
    const QString year = QString::number(QDate::currentDate().year());
    EXPECT_TRUE(window.CopyrightLabel()->text().contains(year)) << window.CopyrightLabel()->text().toStdString();
    // Parsing the label back checks its format without knowing the day of the build.
    const QDate date = QDate::fromString(window.DateLabel()->text(), Qt::RFC2822Date);
    EXPECT_TRUE(date.isValid()) << window.DateLabel()->text().toStdString();
    EXPECT_EQ(window.IdentLabel()->text(), QStringLiteral("Rev. Vessix/1.0/NTX64/123"));
    EXPECT_TRUE(window.IdentLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(window.IdentLabel()->textFormat(), Qt::PlainText);
    TitleBar *bar = FramelessHelper::Instance()->TitleBarOf(&window);
    ASSERT_NE(bar, nullptr);
    EXPECT_NE(bar->MinButton(), nullptr);
    EXPECT_EQ(bar->MaxButton(), nullptr);
}

TEST_F(AboutWindowTest, NoticesAreHiddenUntilAskedAndWidenTheWindow)
{
    AboutWindow window(QStringLiteral("rev"));
    window.show();
    EXPECT_EQ(window.width(), 500);
    EXPECT_EQ(window.height(), window.CollapsedHeight());
    EXPECT_FALSE(window.ShowLicenses()->isChecked());
    EXPECT_FALSE(window.Licenses()->isVisible());
    const QString notices = window.Licenses()->toPlainText();
    EXPECT_TRUE(notices.contains(QStringLiteral("OpenSSL")));
    EXPECT_LT(notices.indexOf(QStringLiteral("sol2")), notices.indexOf(QStringLiteral("plog")));

    window.ShowLicenses()->setChecked(true);
    EXPECT_TRUE(window.Licenses()->isVisible());
    EXPECT_EQ(window.width(), 700);
    // Only a lower bound, since unfolding has to add at least 200 pixels but may add more.
    EXPECT_GE(window.height(), window.CollapsedHeight() + 200);

    window.ShowLicenses()->setChecked(false);
    EXPECT_FALSE(window.Licenses()->isVisible());
    // Folding must restore the exact size, or the window would grow with each round.
    EXPECT_EQ(window.size(), QSize(500, window.CollapsedHeight()));
}

TEST_F(AboutWindowTest, ImagesFollowThePalette)
{
    Utilities::ApplyAppTheme(THEME_LIGHT);
    AboutWindow window(QStringLiteral("rev"));
    ASSERT_FALSE(window.Icon()->pixmap().isNull());
    ASSERT_FALSE(window.Wordmark()->pixmap().isNull());
    EXPECT_EQ(window.Icon()->pixmap().size(), QSize(128, 128));
    EXPECT_EQ(window.Wordmark()->pixmap().height(), 16);
    // Taken as an image before the theme changes, to have the light version left for the
    // comparison.
    const QImage lightMark = window.Wordmark()->pixmap().toImage();
    Utilities::ApplyAppTheme(THEME_DARK);
    // Lets events posted by the theme change reach the window before its image is read again.
    QCoreApplication::processEvents();
    const QImage darkMark = window.Wordmark()->pixmap().toImage();
    EXPECT_NE(lightMark, darkMark);
    Utilities::ApplyAppTheme(THEME_LIGHT);
}

TEST_F(AboutWindowTest, CloseHides)
{
    AboutWindow window(QStringLiteral("rev"));
    window.show();
    window.ShowLicenses()->setChecked(true);
    // close() returns false when the close event was ignored. The window is only hidden, so the
    // ticked box and the width of 700 are still there when it is shown again.
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
    window.show();
    EXPECT_TRUE(window.ShowLicenses()->isChecked());
    EXPECT_EQ(window.width(), 700);
}

} // namespace
