// The "About" window: the program's title, the maker's copyright line with the
// current year, the build date, the revision (the agent identity), the maker's
// wordmark, and on request the licence notices of the components the program
// contains. Closing it hides it.
#pragma once

#include <QMainWindow>

class QCheckBox;
class QLabel;
class QTextEdit;

class AboutWindow : public QMainWindow {
    Q_OBJECT

public:
    // agentIdentity: the identity the virtual file service gives its
    // connections, shown as the revision.
    explicit AboutWindow(const QString &agentIdentity, QWidget *parent = nullptr);

    int CollapsedHeight() const { return collapsedHeight_; }
    QLabel *CopyrightLabel() const { return copyrightLabel_; }
    QLabel *DateLabel() const { return dateLabel_; }
    QLabel *IdentLabel() const { return identLabel_; }
    QLabel *Icon() const { return icon_; }
    QLabel *Wordmark() const { return wordmark_; }
    QCheckBox *ShowLicenses() const { return showLicenses_; }
    QTextEdit *Licenses() const { return licenses_; }

    // The label text with every year from 1900 to 2099 standing as a word of
    // its own replaced by `year`.
    static QString WithYear(const QString &text, int year);
    // The licence notices.
    static QString NoticeText();

public slots:
    void onShowLicensesChanged(Qt::CheckState state);

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void ChooseImages();

    int collapsedHeight_ = 0;
    QLabel *icon_ = nullptr;
    QLabel *copyrightLabel_ = nullptr;
    QLabel *dateLabel_ = nullptr;
    QLabel *identLabel_ = nullptr;
    QLabel *wordmark_ = nullptr;
    QCheckBox *showLicenses_ = nullptr;
    QTextEdit *licenses_ = nullptr;
};
