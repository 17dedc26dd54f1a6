// Gives clickable controls the pointing-hand cursor: buttons, combo boxes and
// tab bars while they are enabled, and the arrows of spin boxes while hovered.
// Installed once as the application's event filter; it never consumes events.
#pragma once

#include <QObject>

class PointerCursorFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override;
};
