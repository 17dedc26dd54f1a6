/*
 * Builds the whole window once in the constructor, then only switches between two fixed sizes,
 * swaps pictures and hides. The constructor lays out the widgets, puts in the title bar and the
 * pictures, hides the licence box and takes the resulting size hint as the collapsed height. The
 * checkbox slot returns to that height or grows the window for the licence box. Palette and style
 * changes lead back to ChooseImages, so the pictures keep fitting the background.
 */
#include "app/ui/aboutwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/ui/framelesshelper.h"
#include "app/ui/theme.h"

#ifndef VX_BUILD_DATE
// Has to be a string literal in ISO form, since the constructor parses it with Qt::ISODate. A date
// that does not parse leaves the date label empty.
#define VX_BUILD_DATE "2026-01-01"
#endif

namespace {

constexpr char kAboutMakerName[] = "Vantorix Software";
// The ":/" prefix makes this a Qt resource path, not a file on disk.
constexpr char kAboutNoticePath[] = ":/about/notices.txt";
constexpr char kWordmarkLightPath[] = ":/images/wordmark.png";
constexpr char kWordmarkDarkPath[] = ":/images/wordmark-dark.png";

} // namespace

AboutWindow::AboutWindow(const QString &agentIdentity, QWidget *parent) : QMainWindow(parent)
{
    // Hides QObject::tr inside the constructor; the translation entries are looked up under the
    // context "AboutWindow".
    const auto tr = [](const char *text) { return QCoreApplication::translate("AboutWindow", text); };
    setObjectName(QStringLiteral("AboutWindow"));
    setWindowTitle(tr("About"));
    resize(512, 380);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setMinimumWidth(512);
    setMaximumSize(512, 382);

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralwidget"));
    auto *vertical = new QVBoxLayout(central);
    vertical->setObjectName(QStringLiteral("verticalLayout"));

    auto *top = new QHBoxLayout();
    top->setObjectName(QStringLiteral("horizontalLayout"));
    icon_ = new QLabel(central);
    icon_->setObjectName(QStringLiteral("icon"));
    icon_->setMinimumSize(128, 128);
    icon_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    top->addWidget(icon_, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout();
    texts->setObjectName(QStringLiteral("verticalLayout_2"));
    auto *title = new QLabel(tr("Vessix - The ZQ Virtual File Service"), central);
    title->setObjectName(QStringLiteral("label"));
    copyrightLabel_ = new QLabel(tr("Copyright (c) 2024 Vantorix Software. All rights reserved."), central);
    copyrightLabel_->setObjectName(QStringLiteral("copyright_label"));
    auto *builtOn = new QLabel(tr("Build date:"), central);
    builtOn->setObjectName(QStringLiteral("label_4"));
    dateLabel_ = new QLabel(central);
    dateLabel_->setObjectName(QStringLiteral("date_label"));
    dateLabel_->setAccessibleName(tr("Build Date"));
    identLabel_ = new QLabel(central);
    identLabel_->setObjectName(QStringLiteral("ident_label"));
    // The identity comes from the caller, so it is shown literally and not interpreted as markup.
    identLabel_->setTextFormat(Qt::PlainText);
    for (QLabel *label : {title, copyrightLabel_, builtOn, dateLabel_, identLabel_})
        texts->addWidget(label);
    // Takes up the spare height below the labels, so they stay together at the top beside the
    // icon.
    texts->addStretch(1);
    top->addLayout(texts, 1);
    vertical->addLayout(top);

    auto *row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("licensesRow"));
    showLicenses_ = new QCheckBox(tr("Show Licenses"), central);
    showLicenses_->setObjectName(QStringLiteral("showLicenses"));
    showLicenses_->setAccessibleName(tr("Show Licenses"));
    row->addWidget(showLicenses_);
    // The expanding spacer pushes the wordmark to the right edge.
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    wordmark_ = new QLabel(central);
    wordmark_->setObjectName(QStringLiteral("wordmark"));
    wordmark_->setAccessibleName(QLatin1String(kAboutMakerName) + QStringLiteral(" logo"));
    row->addWidget(wordmark_, 0, Qt::AlignRight | Qt::AlignVCenter);
    vertical->addLayout(row);

    licenses_ = new QTextEdit(central);
    licenses_->setObjectName(QStringLiteral("licenses"));
    licenses_->setAccessibleName(tr("License Text"));
    licenses_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    licenses_->setMinimumHeight(200);
    licenses_->setReadOnly(true);
    // Lines keep the breaks of the notice text; longer ones are reached by scrolling sideways.
    licenses_->setLineWrapMode(QTextEdit::NoWrap);
    vertical->addWidget(licenses_);
    setCentralWidget(central);

    InstallTitleBar(this, CAPTION_MINIMIZE | CAPTION_CLOSE);
    // The margins count in the size hint, so they have to be set before the collapsed height is
    // measured below.
    vertical->setContentsMargins(16, 12, 16, 16);

    // The pictures also count in the size hint and therefore come before the measurement.
    ChooseImages();

    // A hidden widget takes no room in its layout. Hiding the box here keeps its minimum of 200
    // pixels out of the collapsed height.
    licenses_->hide();
    licenses_->setPlainText(NoticeText());

    collapsedHeight_ = sizeHint().height();
    // Sets minimum and maximum together and so replaces the 512 pixel limits from the start of the
    // constructor.
    setFixedSize(500, collapsedHeight_);

    const QDate built = QDate::fromString(QStringLiteral(VX_BUILD_DATE), Qt::ISODate);
    // "2026-01-01" is shown as "01 Jan 2026".
    dateLabel_->setText(built.toString(Qt::RFC2822Date));
    identLabel_->setText(QStringLiteral("Rev. ") + agentIdentity);
    identLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Done once, at construction: a window kept over New Year goes on showing the old year.
    copyrightLabel_->setText(WithYear(copyrightLabel_->text(), QDate::currentDate().year()));

    connect(showLicenses_, &QCheckBox::stateChanged, this,
            [this](int state) { onShowLicensesChanged(static_cast<Qt::CheckState>(state)); });
}

QString AboutWindow::WithYear(const QString &text, int year)
{
    // Compiled on first use and then shared by later calls. With year 2026, "2019-2024" becomes
    // "2026-2026", while "12024" stays, because no word boundary stands before its "2024".
    static const QRegularExpression yearPattern(QStringLiteral("\\b(19|20)\\d\\d\\b"));
    QString result = text;
    result.replace(yearPattern, QString::number(year));
    return result;
}

QString AboutWindow::NoticeText()
{
    QFile file{QLatin1String(kAboutNoticePath)};
    // If the resource cannot be opened, the text is empty and the licence box stays blank; no
    // error is reported.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void AboutWindow::onShowLicensesChanged(Qt::CheckState state)
{
    (void)state;
    // The checkbox itself decides, not the argument, so a direct call just applies the box's
    // present state again.
    const bool shown = showLicenses_->isChecked();
    licenses_->setVisible(shown);
    if (shown) {
        // Let the window grow to what it needs before it is fixed again.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        // Read after the licence box was made visible, so the hint includes it.
        setFixedSize(700, sizeHint().height());
    } else {
        // Uses the height stored by the constructor, so repeated toggling cannot make the
        // collapsed window drift in size.
        setFixedSize(500, collapsedHeight_);
    }
}

void AboutWindow::ChooseImages()
{
    // Under the style sheet the window's own Window brush is a gradient, whose
    // colour says nothing; the application palette's Window colour decides then.
    const QBrush &window = palette().window();
    const QColor colour = window.gradient() ? QApplication::palette().color(QPalette::Window) : window.color();
    // Lightness runs from 0 (black) to 255 (white); the lower half counts as a dark background.
    const bool dark = colour.lightness() < 128;
    const QPixmap icon(QLatin1String(dark ? kIconDarkPath : kIconLightPath));
    // A picture that fails to load clears the label. The label's minimum size keeps the 128 pixel
    // space, so the texts do not move.
    icon_->setPixmap(icon.isNull() ? QPixmap()
                                   : icon.scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    const QPixmap mark(QLatin1String(dark ? kWordmarkDarkPath : kWordmarkLightPath));
    // The width follows from the height: a picture of 200 by 32 is shown as 100 by 16.
    wordmark_->setPixmap(mark.isNull() ? QPixmap() : mark.scaledToHeight(16, Qt::SmoothTransformation));
}

void AboutWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    const auto type = event->type();
    // Such events can arrive while the constructor is still running. Both labels start as null
    // pointers, and the test holds ChooseImages back until they exist.
    if ((type == QEvent::PaletteChange || type == QEvent::ApplicationPaletteChange || type == QEvent::StyleChange) &&
        icon_ && wordmark_)
        ChooseImages();
}

void AboutWindow::closeEvent(QCloseEvent *event)
{
    // An ignored close event keeps the window alive, so it can be shown again with its state
    // unchanged.
    event->ignore();
    hide();
}

#undef VX_BUILD_DATE
