// The flag that ends a session, and the way out after it.
#include "interrupts.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace {

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Atomic, as rebuild's writing thread polls it too; lock-free, so the handler may set it.
std::atomic<int> pending{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first signal is kept, but a SIGINT that a terminal session may take back yields to any
// signal after it.
extern "C" {
static void note_interrupt(int signal_number) {
    const int before = pending.load();
    if (before == 0 || before == SIGINT) pending.store(signal_number);
}
}  // extern "C"

}  // namespace

void catch_interrupts() {
    struct sigaction caught {};
    caught.sa_handler = note_interrupt;
    sigemptyset(&caught.sa_mask);
    caught.sa_flags = 0;  // no SA_RESTART: a blocked read returns at once
    for (int s : ending_signals) {
        struct sigaction before {};
        if (sigaction(s, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
        sigaction(s, &caught, nullptr);
    }
}

int pending_interrupt() { return pending; }

void restart_calls_after_ctrl_c() {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler != note_interrupt) return;
    current.sa_flags |= SA_RESTART;
    sigaction(SIGINT, &current, nullptr);
}

bool take_back_ctrl_c() {
    if (pending.load() != SIGINT) return false;
    pending.store(0);
    return true;
}

void end_by_pending_interrupt() {
    const int s = pending.load();
    if (s == 0) return;
    std::signal(s, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, s);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(s);
    std::_Exit(128 + s);  // not reached: each of the signals ends the process
}

interrupts_held::interrupts_held() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : ending_signals) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &before_);
}

interrupts_held::~interrupts_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
