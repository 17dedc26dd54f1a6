/*
 * Builds a small password form and runs it as a blocking prompt. RunLoginPrompt creates the
 * dialog, whose constructor lays out the rows, fills in the given texts and already shows the
 * window; exec() then waits until a button or closing the window ends the run. The password is
 * read from its field only after the dialog was accepted.
 */
#include "app/ui/logindialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>

#include <memory>

#include "app/ui/framelesshelper.h"

LoginDialog::LoginDialog(const QString &port, const QString &user, const QString &error, QWidget *parent,
                         Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    // Texts are looked up in the translation context "LoginDialog"; without a translation the
    // English source text appears.
    const auto tr = [](const char *text) { return QCoreApplication::translate("LoginDialog", text); };
    setObjectName(QStringLiteral("LoginDialog"));
    setWindowTitle(tr("Login"));
    resize(400, 133);

    auto *form = new QFormLayout(this);
    form->setObjectName(QStringLiteral("formLayout"));

    auto *errorSection = new QHBoxLayout();
    errorSection->setObjectName(QStringLiteral("errorSection"));
    const QMargins m = errorSection->contentsMargins();
    errorSection->setContentsMargins(0, m.top(), m.right(), m.bottom());
    errorText_ = new QLabel(tr("TextLabel"), this);
    errorText_->setObjectName(QStringLiteral("errorText"));
    // The error comes from the server: shown as it is, never as rich text.
    errorText_->setTextFormat(Qt::PlainText);
    errorText_->setWordWrap(true);
    errorSection->addWidget(errorText_);
    // The error line is row 0, and setRowVisible below relies on that number: a row put above it
    // means changing both places.
    form->setLayout(0, QFormLayout::SpanningRole, errorSection);

    auto *label = new QLabel(tr("ZQPORT:"), this);
    label->setObjectName(QStringLiteral("label"));
    zqport_ = new QLineEdit(this);
    zqport_->setObjectName(QStringLiteral("zqport"));
    // A disabled field shows its text but takes neither typing nor focus.
    zqport_->setEnabled(false);
    form->setWidget(1, QFormLayout::LabelRole, label);
    form->setWidget(1, QFormLayout::FieldRole, zqport_);

    auto *label2 = new QLabel(tr("User:"), this);
    label2->setObjectName(QStringLiteral("label_2"));
    zquser_ = new QLineEdit(this);
    zquser_->setObjectName(QStringLiteral("zquser"));
    zquser_->setEnabled(false);
    form->setWidget(2, QFormLayout::LabelRole, label2);
    form->setWidget(2, QFormLayout::FieldRole, zquser_);

    auto *label3 = new QLabel(tr("Password:"), this);
    label3->setObjectName(QStringLiteral("label_3"));
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("password"));
    // This masks the display only; text() still returns the characters as typed.
    password_->setEchoMode(QLineEdit::Password);
    form->setWidget(3, QFormLayout::LabelRole, label3);
    form->setWidget(3, QFormLayout::FieldRole, password_);

    auto *buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("hboxLayout"));
    buttons->setSpacing(6);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addItem(new QSpacerItem(131, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
    okButton_ = new QPushButton(tr("OK"), this);
    okButton_->setObjectName(QStringLiteral("okButton"));
    cancelButton_ = new QPushButton(tr("Cancel"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(okButton_);
    buttons->addWidget(cancelButton_);
    form->setLayout(4, QFormLayout::SpanningRole, buttons);

    // The bar lies in a top contents margin of the dialog, outside the form's own margins: with a
    // bar of 32 pixels and a form margin of 12, the first row starts 44 pixels below the window's
    // top edge.
    InstallTitleBar(this, CAPTION_CLOSE);
    form->setContentsMargins(16, 12, 16, 16);

    zqport_->setText(port);
    zquser_->setText(user);
    errorText_->setText(error);
    // Without an error the row is hidden with its spacing.
    form->setRowVisible(0, !error.isEmpty());

    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);
    connect(okButton_, &QPushButton::released, this, &QDialog::accept);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    connect(cancelButton_, &QPushButton::released, this, &QDialog::reject);

    // Modal before it is shown: a dialog that is already visible when exec()
    // starts would otherwise not block the other windows.
    setWindowModality(Qt::ApplicationModal);
    show();
    // Lets the user type the password at once, without clicking into the field first.
    password_->setFocus();
}

// The event is ignored so that hiding the window is left to reject(), which also sets the result
// that exec() returns.
void LoginDialog::closeEvent(QCloseEvent *event)
{
    // Closing the window rejects it: the modal run ends without a password.
    event->ignore();
    reject();
}

// Cancelling and accepting an empty field both give an empty text, so a caller cannot tell them
// apart. The text is taken out before the unique_ptr destroys the dialog and its fields.
QString RunLoginPrompt(const QString &port, const QString &user, const QString &error)
{
    auto dialog = std::make_unique<LoginDialog>(port, user, error, nullptr, Qt::WindowStaysOnTopHint);
    if (dialog->exec() == QDialog::Accepted)
        return dialog->Password()->text();
    return {};
}
