// Hides typed input on the console (a password prompt) while the object exists.
// Create it with new: on an interrupt its callback deletes it.
#pragma once

class ConsoleEchoOff {
public:
    // Switches echo off and registers for interrupts, so that Ctrl-C at the
    // prompt gives the console its echo back.
    ConsoleEchoOff();
    // Restores the console mode and ends the hidden line with a newline on
    // standard output.
    ~ConsoleEchoOff();

    ConsoleEchoOff(const ConsoleEchoOff &) = delete;
    ConsoleEchoOff &operator=(const ConsoleEchoOff &) = delete;

    // The interrupt callback (context: the object): restores the console and
    // deletes the object.
    static void OnInterrupt(void *context);

private:
    struct Modes;

    void Restore();

    // Null once restored.
    Modes *modes;
};
