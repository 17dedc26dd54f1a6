// Hides typed input on the console (a password prompt) while the object exists.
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

    // The interrupt callback (context: the object). Restores the console as the
    // destructor does; the object itself is left to its owner, since the process
    // ends right after the interrupt callbacks.
    static void OnInterrupt(void *context);

private:
    struct Modes;

    void Restore();

    // Null once restored.
    Modes *modes;
};
