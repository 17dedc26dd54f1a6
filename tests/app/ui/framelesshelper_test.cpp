/*
 * Tests windows that replace the system frame with their own title bar. Two tables of plain
 * numbers pin the geometry rules first: which part of the frame a point hits and when a window may
 * be resized. The fixture then installs bars on real dialogs and main windows and checks that
 * layout, buttons, hover, title and registration follow the window. Some state changes arrive
 * through the event loop, so those tests wait for a condition before they check.
 */
#include "app/ui/framelesshelper.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <string>

#include "qtapp.h"

namespace {

// The point is given in window coordinates. `onMaxButton` is passed in by the caller, so the hit
// test itself needs no widgets.
struct HitCase {
    const char *name;
    int x, y;
    bool resizable;
    bool onMaxButton;
    FrameHit expected;
};

class FrameHitTestTable : public ::testing::TestWithParam<HitCase> {};

// With a band of 8 in a 400 by 300 window, the borders are x below 8, x from 392, y below 8 and y
// from 292. Comparing names rather than enum values makes a failure readable.
TEST_P(FrameHitTestTable, PointInA400By300Window)
{
    const HitCase &c = GetParam();
    EXPECT_STREQ(FrameHitName(FrameHitTest(c.x, c.y, 400, 300, 8, c.resizable, c.onMaxButton)),
                 FrameHitName(c.expected));
}

// Neighbouring points fix the limits: x 392 is Right and 391 is Client, y 7 is Top and 8 is
// Client. Corners win where two bands meet, and an edge wins over the maximise button. Without
// resizing the bands vanish, so the same point (300, 2) becomes MaxButton.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameHitTestTable,
    ::testing::Values(HitCase{"TopLeftCorner", 0, 0, true, false, FrameHit::TopLeft},
                      HitCase{"TopRightCorner", 399, 7, true, false, FrameHit::TopRight},
                      HitCase{"BottomLeftCorner", 7, 292, true, false, FrameHit::BottomLeft},
                      HitCase{"BottomRightCorner", 392, 299, true, false, FrameHit::BottomRight},
                      HitCase{"TopEdge", 200, 7, true, false, FrameHit::Top},
                      HitCase{"BelowTopBand", 200, 8, true, false, FrameHit::Client},
                      HitCase{"BottomEdge", 200, 292, true, false, FrameHit::Bottom},
                      HitCase{"AboveBottomBand", 200, 291, true, false, FrameHit::Client},
                      HitCase{"LeftEdge", 0, 150, true, false, FrameHit::Left},
                      HitCase{"RightEdge", 392, 150, true, false, FrameHit::Right},
                      HitCase{"RightOfRightBand", 391, 150, true, false, FrameHit::Client},
                      HitCase{"Inside", 200, 150, true, false, FrameHit::Client},
                      HitCase{"MaxButtonInside", 300, 16, true, true, FrameHit::MaxButton},
                      HitCase{"EdgeBeatsMaxButton", 300, 2, true, true, FrameHit::Top},
                      HitCase{"FixedCorner", 0, 0, false, false, FrameHit::Client},
                      HitCase{"FixedEdgeOnMaxButton", 300, 2, false, true, FrameHit::MaxButton}),
    [](const ::testing::TestParamInfo<HitCase> &info) { return std::string(info.param.name); });

// The sizes are minimum width and height, then maximum width and height. A window counts as fixed
// when both pairs match, as in 500 by 200 twice; a maximum height of 300 leaves room to resize.
TEST(FrameResizableTest, FixedSizeAndMaximisedWindowsHaveNoBorders)
{
    EXPECT_TRUE(FrameResizable(false, 0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_FALSE(FrameResizable(true, 0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_FALSE(FrameResizable(false, 500, 200, 500, 200));
    // A maximum equal to a zero minimum is not a fixed size.
    EXPECT_TRUE(FrameResizable(false, 0, 200, 0, 200));
    EXPECT_TRUE(FrameResizable(false, 500, 200, 500, 300));
}

class FramelessTest : public ::testing::Test {
protected:
    // Qt needs an application object before the first widget is created, and the tests build their
    // windows on the stack right after this.
    void SetUp() override { uitest::App(); }

    // Sends the move to the native window handle rather than to a widget, so the window must have
    // been shown first. sendEvent() delivers at once, which lets the caller check the hover state
    // on the next line.
    static void MoveOn(QWidget &window, QPoint pos)
    {
        QMouseEvent move(QEvent::MouseMove, pos, window.mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.windowHandle(), &move);
    }
};

TEST_F(FramelessTest, DialogGetsItsBarOverATopMarginAndOnlyTheButtonsAskedFor)
{
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Login"));
    TitleBar *bar = InstallTitleBar(&dialog, CAPTION_CLOSE);
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    // A dialog has no slot for a bar, so a top margin of 32, the height of the bar, keeps its
    // content from sliding underneath.
    EXPECT_EQ(dialog.contentsMargins(), QMargins(0, 32, 0, 0));
    EXPECT_EQ(bar->parentWidget(), &dialog);
    EXPECT_EQ(bar->objectName(), QStringLiteral("TitleBar"));
    EXPECT_EQ(bar->MinButton(), nullptr);
    EXPECT_EQ(bar->MaxButton(), nullptr);
    // An assertion that stops the test, since the lines below dereference the button.
    ASSERT_NE(bar->CloseButton(), nullptr);
    EXPECT_EQ(bar->CloseButton()->size(), QSize(46, 32));
    EXPECT_EQ(bar->CloseButton()->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(FramelessHelper::Instance()->IsRegistered(&dialog));

    dialog.resize(400, 133);
    dialog.show();
    EXPECT_EQ(bar->geometry(), QRect(0, 0, 400, 32));

    // Double click on a bar without a maximise button leaves the state.
    QTest::mouseDClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(100, 16));
    EXPECT_FALSE(dialog.isMaximized());
    // Nowhere inside is the maximise button.
    EXPECT_EQ(FramelessHelper::Instance()->HitTest(&dialog, QPoint(390, 16)), FrameHit::Client);

    // The close button closes (here: hides) the dialog.
    bar->CloseButton()->click();
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(FramelessTest, MainWindowHoldsTheBarAsMenuWidget)
{
    QMainWindow window;
    TitleBar *bar = InstallTitleBar(&window, CAPTION_MINIMIZE | CAPTION_MAXIMIZE | CAPTION_CLOSE);
    EXPECT_EQ(window.menuWidget(), bar);
    // QMainWindow lays out its menu widget above the central area by itself. A margin like the one
    // on a dialog would reserve the space twice.
    EXPECT_EQ(window.contentsMargins(), QMargins(0, 0, 0, 0));
    ASSERT_NE(bar->MinButton(), nullptr);
    ASSERT_NE(bar->MaxButton(), nullptr);
    EXPECT_EQ(bar->MaxButton()->property("windowMaximized").toBool(), false);
    EXPECT_EQ(bar->MaxButton()->text(), CaptionGlyph(0xE922));
}

TEST_F(FramelessTest, MaximiseButtonAndDoubleClickToggleTheStateAndTheGlyph)
{
    QMainWindow window;
    TitleBar *bar = InstallTitleBar(&window, CAPTION_MAXIMIZE | CAPTION_CLOSE);
    window.resize(600, 400);
    window.show();
    bar->MaxButton()->click();
    // The window system may apply the new state later, so the test waits for it. The extra
    // processEvents() below lets events still queued reach the bar before its property and glyph
    // are read.
    ASSERT_TRUE(uitest::ProcessUntil([&] { return window.isMaximized(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(bar->MaxButton()->property("windowMaximized").toBool()) << bar->MaxButton()->text().toStdString();
    EXPECT_EQ(bar->MaxButton()->text(), CaptionGlyph(0xE923));
    // Maximised: no resize borders.
    EXPECT_EQ(FramelessHelper::Instance()->HitTest(&window, QPoint(0, 0)), FrameHit::Client);

    QTest::mouseDClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(100, 16));
    ASSERT_TRUE(uitest::ProcessUntil([&] { return !window.isMaximized(); }));
    EXPECT_FALSE(bar->MaxButton()->property("windowMaximized").toBool());
    EXPECT_EQ(bar->MaxButton()->text(), CaptionGlyph(0xE922));
}

TEST_F(FramelessTest, HoverFollowsThePointerOverTheMaximiseButton)
{
    QMainWindow window;
    TitleBar *bar = InstallTitleBar(&window, CAPTION_MAXIMIZE | CAPTION_CLOSE);
    window.resize(600, 400);
    window.show();
    // Positions are meaningful once the layout has run: the bar must span the 600 pixels of the
    // window and the button have its 46.
    ASSERT_TRUE(uitest::ProcessUntil([&] { return bar->MaxButton()->width() == 46 && bar->width() == 600; }));
    // The point lies 20 pixels below the top of the button, clear of the top resize band, which
    // would otherwise win over the button.
    const QPoint onMax = bar->MaxButton()->mapTo(&window, QPoint(20, 20));
    EXPECT_EQ(FramelessHelper::Instance()->HitTest(&window, onMax), FrameHit::MaxButton);
    MoveOn(window, onMax);
    EXPECT_TRUE(bar->MaxButton()->property("hover").toBool());
    // Moving to the middle of the window has to clear the hover mark, as the button gets no leave
    // event from this test.
    MoveOn(window, QPoint(300, 200));
    EXPECT_FALSE(bar->MaxButton()->property("hover").toBool());
    // The resize bands of a resizable window.
    EXPECT_EQ(FramelessHelper::Instance()->HitTest(&window, QPoint(599, 399)), FrameHit::BottomRight);
    EXPECT_EQ(FramelessHelper::Instance()->HitTest(&window, QPoint(300, 2)), FrameHit::Top);
}

TEST_F(FramelessTest, FixedSizeWindowHasNoResizeBorders)
{
    QDialog dialog;
    InstallTitleBar(&dialog, CAPTION_CLOSE);
    // setFixedSize() makes minimum and maximum equal, the case that FrameResizable rejects. The
    // points tested below would otherwise be a corner and the right edge.
    dialog.setFixedSize(300, 200);
    dialog.show();
    EXPECT_EQ(FramelessHelper::Instance()->HitTest(&dialog, QPoint(0, 0)), FrameHit::Client);
    EXPECT_EQ(FramelessHelper::Instance()->HitTest(&dialog, QPoint(299, 100)), FrameHit::Client);
}

TEST_F(FramelessTest, LongTitleIsElidedAndReElidedOnResize)
{
    QMainWindow window;
    TitleBar *bar = InstallTitleBar(&window, CAPTION_CLOSE);
    const QString title = QStringLiteral("A very long window title that cannot fit into a narrow caption at all, "
                                         "<b>not even</b> when the window is wide");
    window.setWindowTitle(title);
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(uitest::ProcessUntil([&] { return bar->width() == 300; }));
    EXPECT_EQ(bar->Title(), title);
    // Title() keeps the full text while the label holds the shortened one, ending in an ellipsis.
    // Eliding again has to start from the full text, or the lost part could not return at 2000
    // pixels.
    const QString narrow = bar->TitleLabel()->text();
    EXPECT_TRUE(narrow.endsWith(QChar(0x2026))) << narrow.toStdString();
    // With automatic format detection the "<b>" in the title could be taken as markup and
    // disappear from view.
    EXPECT_EQ(bar->TitleLabel()->textFormat(), Qt::PlainText);

    window.resize(2000, 200);
    ASSERT_TRUE(uitest::ProcessUntil([&] { return bar->TitleLabel()->text() != narrow; }));
    EXPECT_EQ(bar->TitleLabel()->text(), title);
}

TEST_F(FramelessTest, EntryGoesWithItsWindow)
{
    auto *window = new QDialog;
    InstallTitleBar(window, CAPTION_CLOSE);
    EXPECT_TRUE(FramelessHelper::Instance()->IsRegistered(window));
    EXPECT_EQ(FramelessHelper::Instance()->Attributes(window).cornerPreference, 2);
    // Kept purely as a lookup key and not dereferenced after the delete. A stale entry would
    // matter because a later window may be allocated at the same address and inherit it.
    const QWidget *gone = window;
    delete window;
    EXPECT_FALSE(FramelessHelper::Instance()->IsRegistered(gone));
}

TEST_F(FramelessTest, ActivationIsMirroredOnTheBarAndItsTitle)
{
    QDialog dialog;
    TitleBar *bar = InstallTitleBar(&dialog, CAPTION_CLOSE);
    EXPECT_TRUE(bar->property("active").toBool());
    // Called directly, so the result does not depend on whether the test window can get the focus.
    // The label carries its own copy, because a dynamic property on a parent is not visible on its
    // children.
    bar->SetActive(false);
    EXPECT_FALSE(bar->property("active").toBool());
    EXPECT_FALSE(bar->TitleLabel()->property("active").toBool());
}

} // namespace
