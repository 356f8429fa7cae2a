#pragma once

#include <termios.h>

#include <mutex>
#include <string_view>

namespace tui {

// The way back for a terminal that a screen has changed, taken on every way out: a screen's
// Fini, a fatal path that ends the process, a signal that ends it (hang-up, interrupt, quit,
// terminate) and a crash (abort, segmentation fault, bus error, arithmetic fault, illegal
// instruction, std::terminate). After restoring, a signal takes its own action: the default one,
// or for a crash the handler that was there before (a sanitizer's report), so the exit status
// and any core are the signal's. One terminal at a time.

// Installs the handlers; from now on a way out resets `fd` to `saved`. Call it before the
// terminal is changed. `bytes` (at most 255) put the screen back once EnteredScreen was called.
void ArmTerminalRestore(int fd, const termios& saved, std::string_view bytes);
// The screen bytes went out (or are about to): a way out now also writes the restore bytes.
void EnteredScreen();
// New restore bytes (the scroll region depends on the size); from one thread at a time.
void SetRestoreBytes(std::string_view bytes);
// Restores now when armed, at most once, within about a second even on a terminal that reads
// nothing. Async-signal-safe: what a crash takes.
void RestoreTerminalNow();
// The way back that every other way out takes: a screen's Fini, an ending signal, and a path
// that ends the process from a thread (a fatal error, a guard). Waits for a change in progress
// (at most about a second, for a terminal that reads nothing), then restores, so that the
// restore is the last thing the terminal gets; with `untilExit` it keeps every later change out
// until the process ends. Not for signal handlers, nor for a thread in a change.
void LeaveTerminal(bool untilExit);
// Restores if still armed and puts the previous handlers back.
void DisarmTerminalRestore();

// Held around every change a screen makes to the terminal (its modes, its bytes). The way out
// for an ending signal runs on a thread of its own: it takes this lock, waiting at most about a
// second for a write to a terminal that reads nothing, and keeps it until the process ends, so
// that nothing reaches the terminal after the way back.
[[nodiscard]] std::unique_lock<std::timed_mutex> LockTerminal();
// False once a way out has restored the terminal: a screen then changes nothing more.
bool TerminalStillChanged();

}  // namespace tui
