// The "Login" dialog: asks for the password of a server account when a
// connection needs a new login. The server address and user are shown and
// cannot be changed; an optional error line stands above them.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class LoginDialog : public QDialog {
    Q_OBJECT

public:
    LoginDialog(const QString &port, const QString &user, const QString &error, QWidget *parent = nullptr,
                Qt::WindowFlags flags = {});

    QLineEdit *Password() const { return password_; }
    QLabel *ErrorText() const { return errorText_; }
    QPushButton *OkButton() const { return okButton_; }
    QPushButton *CancelButton() const { return cancelButton_; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QLabel *errorText_ = nullptr;
    QLineEdit *zqport_ = nullptr;
    QLineEdit *zquser_ = nullptr;
    QLineEdit *password_ = nullptr;
    QPushButton *okButton_ = nullptr;
    QPushButton *cancelButton_ = nullptr;
};

// Runs the login dialog modally (no parent, above other windows) and returns
// the typed password when it was accepted, else an empty text. The settings
// window's loginPrompt is this.
QString RunLoginPrompt(const QString &port, const QString &user, const QString &error);
