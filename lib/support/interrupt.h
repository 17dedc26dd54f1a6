// The process's Ctrl-C handling: a registry of clean-up callbacks that run, newest
// first, when the user interrupts the process, which then ends with exit code -1.
//
// The handler runs on the platform's signal thread (ordinary code, not a POSIX
// signal handler). The registry's lock may be taken again by the thread that
// holds it, so a callback may register or remove callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class InterruptRegistry {
public:
    using Callback = void (*)(void *context);

    // The one registry, built before main.
    static InterruptRegistry &Instance();

    // Ignore interrupts (e.g. while an external program owns the console).
    void Block();
    // Install the handler again; an application's own interrupt handler, when one
    // is installed, is left in place.
    void Catch();

    // Adds a callback ahead of the others. Ignored while disabled.
    void OnInterrupt(Callback callback, void *context);
    // Removes the newest callback registered with context.
    void RemoveCallback(void *context);

    // While disabled an interrupt ends the process at once, without callbacks.
    void Disable() { disabled = 1; }
    void Enable() { disabled = 0; }
    bool IsDisabled() const { return disabled != 0; }

    // Nested: while held, an interrupt is only recorded (IsInterruptedWhileHeld);
    // the record is cleared when the last hold is released.
    void Hold();
    void Release();

    bool IsInterrupted() const { return interrupted != 0; }
    bool IsInterruptedWhileHeld() const { return interruptedWhileHeld != 0; }

    // The interrupt handler (called with the signal number).
    static void Handler(int signal);

private:
    struct Node {
        Callback callback;
        void *context;
        uint64_t serial;
        Node *next;              // the next older callback
        Node *prev;              // the next newer one
        Node *olderSameContext;  // the next older callback of the same context
    };

    // Takes a node off the list and out of the index; the caller deletes it.
    void Unlink(Node *node);

    InterruptRegistry();
    ~InterruptRegistry() = delete;

    [[noreturn]] void HandleInterrupt();
    static void RunCallback(const Node *node) { node->callback(node->context); }

    std::recursive_mutex mutex;
    Node *head = nullptr;
    // The newest node of each context: every file object registers itself,
    // and many may be alive at once, so a removal must not walk the list.
    std::unordered_map<void *, Node *> newest;
    uint64_t nextSerial = 0;
    std::atomic<int> holdCount{0};
    std::atomic<int> disabled{0};
    std::atomic<uint8_t> interrupted{0};
    std::atomic<uint8_t> interruptedWhileHeld{0};
    // What the handler replaced; put back when an interrupt is handled.
    void (*previousHandler)(int) = nullptr;
};
