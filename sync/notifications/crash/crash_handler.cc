/*
 * Writes a text report when a fatal signal arrives, then lets the process end by the signal's
 * default action. What could allocate or format is done ahead: InstallCrashHandler flattens the
 * values, loads the unwinder and sets up a signal stack, and SetCrashReportFolder builds the path.
 * The handler reads these from one static state and writes through small helpers with buffers on
 * the stack. Without a folder no report is written.
 */
#include "sync/notifications/crash/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sync/util/posix/thread_signal_stack.h"
#include "sync/util/strfmt.h"
#include "sync/util/version.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kPathSize = 4096;
constexpr size_t kValuesSize = 16384;
constexpr int kMaxFrames = 64;

struct CrashState {
    std::atomic<bool> installed{false};
    // Two path buffers: SetFolder fills the one not in use and then
    // publishes it, so the handler never reads a half-written path.
    char paths[2][kPathSize] = {};
    // Index into paths; -1 means there is nowhere to write.
    std::atomic<int> current_path{-1};
    char values[kValuesSize] = {};
    size_t values_length = 0;
    struct sigaction previous[sizeof kSignals / sizeof kSignals[0]] = {};
    // Stays allocated after a successful install, since the kernel switches to it when a signal
    // arrives.
    void* stack = nullptr;
};

// InstallCrashHandler calls this before it registers the handler, so the static is not first
// initialised inside a signal.
CrashState& State() {
    static CrashState state;
    return state;
}

// ---- async-signal-safe writing ----

void Put(int fd, const char* text, size_t length) {
    // A write may take part of the text, so the loop goes on with the rest. An interrupted write
    // is repeated; on other errors the remaining text is dropped, as a crashing process has nobody
    // to tell.
    while (length > 0) {
        const ssize_t wrote = write(fd, text, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        text += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

void Put(int fd, const char* text) {
    Put(fd, text, strlen(text));
}

void PutDecimal(int fd, int64_t value) {
    char digits[24];
    size_t at = sizeof digits;
    const bool negative = value < 0;
    // Negated as unsigned, because the lowest int64_t has no positive counterpart. Digits fill the
    // buffer from its end: -42 stores '2', '4', then '-'. The longest result takes 20 characters.
    uint64_t left = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[--at] = static_cast<char>('0' + left % 10);
        left /= 10;
    } while (left != 0);
    if (negative) digits[--at] = '-';
    Put(fd, digits + at, sizeof digits - at);
}

void PutHex(int fd, uint64_t value) {
    // Room for "0x" and the 16 digits of a 64-bit value.
    char digits[18];
    size_t at = sizeof digits;
    do {
        digits[--at] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    digits[--at] = 'x';
    digits[--at] = '0';
    Put(fd, digits + at, sizeof digits - at);
}

void PutRegisters(int fd, const void* context) {
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    struct Named {
        const char* name;
        int index;
    };
    static const Named kRegisters[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
        {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
        {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
        {"r14", REG_R14}, {"r15", REG_R15}, {"efl", REG_EFL}};
    Put(fd, "registers:");
    for (const Named& reg : kRegisters) {
        Put(fd, " ");
        Put(fd, reg.name);
        Put(fd, "=");
        PutHex(fd, static_cast<uint64_t>(uc->uc_mcontext.gregs[reg.index]));
    }
    Put(fd, "\n");
#elif defined(__aarch64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    Put(fd, "registers: pc=");
    PutHex(fd, uc->uc_mcontext.pc);
    Put(fd, " sp=");
    PutHex(fd, uc->uc_mcontext.sp);
    for (int i = 0; i < 31; ++i) {
        Put(fd, " x");
        PutDecimal(fd, i);
        Put(fd, "=");
        PutHex(fd, uc->uc_mcontext.regs[i]);
    }
    Put(fd, "\n");
#else
    (void)context;
    Put(fd, "registers: unknown\n");
#endif
}

void WriteReport(int signal_number, const siginfo_t* info, const void* context) {
    CrashState& state = State();
    const int slot = state.current_path.load();
    if (slot < 0) return;
    // Owner-only: a report carries addresses and the program's arguments.
    const int fd =
        open(state.paths[slot], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    Put(fd, "signal: ");
    PutDecimal(fd, signal_number);
    Put(fd, "\ncode: ");
    PutDecimal(fd, info != nullptr ? info->si_code : 0);
    Put(fd, "\naddress: ");
    PutHex(fd, info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    Put(fd, "\npid: ");
    PutDecimal(fd, getpid());
    Put(fd, "\n");
    PutRegisters(fd, context);
    Put(fd, "backtrace:\n");
    void* frames[kMaxFrames];
    // Walking a damaged stack can fault again. The signal and registers are written before this,
    // so they are in the file even then.
    const int count = backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        Put(fd, "  ");
        PutHex(fd, reinterpret_cast<uintptr_t>(frames[i]));
        Put(fd, "\n");
    }
    // Prepared as one text at install time, so the handler only copies bytes out.
    Put(fd, state.values, state.values_length);
    fsync(fd);
    close(fd);
}

void OnFatalSignal(int signal_number, siginfo_t* info, void* context) {
    const int saved = errno;
    WriteReport(signal_number, info, context);
    // The default action again (SA_RESETHAND restored it); a fault re-runs
    // the instruction and ends the process, a sent signal is raised again.
    errno = saved;
    // The signal is blocked while its handler runs, so the raised one stays pending and takes the
    // default action on return.
    if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

}  // namespace

bool InstallCrashHandler(const std::vector<std::pair<std::string, std::string>>& values) {
    CrashState& state = State();
    // A later call reports success but ignores its values. The flag is set only at the end and is
    // no lock, so installing belongs on one thread.
    if (state.installed.load()) return true;
    std::string text;
    for (const auto& [key, value] : values) {
        // Line breaks become spaces, so a value cannot spill into a line that looks like another
        // key.
        std::string clean = value;
        for (char& c : clean)
            if (c == '\n' || c == '\r') c = ' ';
        text += key + ": " + clean + "\n";
    }
    // Longer text is cut to 16383 bytes, possibly in the middle of a value.
    if (text.size() >= kValuesSize) text.resize(kValuesSize - 1);
    memcpy(state.values, text.data(), text.size());
    state.values_length = text.size();

    // The first call of backtrace loads the unwinder, which allocates: done
    // here, never first in the handler.
    void* warm[2];
    backtrace(warm, 2);

    // A stack overflow leaves no room on the normal stack, so the handler gets its own. With a
    // SIGSTKSZ of 8192 this comes to 98304 bytes.
    const size_t stack_size = static_cast<size_t>(SIGSTKSZ) * 4 + 65536;
    state.stack = malloc(stack_size);
    if (state.stack == nullptr) return false;
    stack_t alternate{};
    alternate.ss_sp = state.stack;
    alternate.ss_size = stack_size;
    // Applies to the calling thread alone.
    if (sigaltstack(&alternate, nullptr) != 0) {
        free(state.stack);
        state.stack = nullptr;
        return false;
    }
    // The threads started from now on take stacks of their own.
    EnableThreadSignalStacks();
    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &action, &state.previous[i]);
    state.installed.store(true);
    return true;
}

void SetCrashReportFolder(const std::string& folder) {
    CrashState& state = State();
    const std::string path = folder + "/" + kCrashReportPrefix +
                             std::to_string(static_cast<long>(getpid())) + kCrashReportSuffix;
    // An empty folder or a path that does not fit with its terminator switches reports off instead
    // of keeping the old path.
    if (folder.empty() || path.size() >= kPathSize) {
        state.current_path.store(-1);
        return;
    }
    // Goes from -1 to 0 and then alternates between 1 and 0. The index is stored after the copy,
    // so a signal in between still uses the old path.
    const int next = state.current_path.load() == 0 ? 1 : 0;
    memcpy(state.paths[next], path.c_str(), path.size() + 1);
    state.current_path.store(next);
}

bool IsCrashHandlerInstalled() {
    return State().installed.load();
}

std::vector<std::pair<std::string, std::string>> CrashReportValues(int argc, char** argv,
                                                                   bool no_gui) {
    // The values of the options that may carry a credential (an identity,
    // a management server with its token) never reach a report.
    std::string arguments;
    // Covers a value given as the next argument: "--identity me" is recorded as "--identity ***".
    bool mask_next = false;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) arguments += " ";
        const std::string argument = argv[i] != nullptr ? argv[i] : "";
        arguments += mask_next ? "***" : argument;
        mask_next = false;
        for (const char* option : {"--identity", "--server"}) {
            if (strcasecmp(argument.c_str(), option) == 0) mask_next = true;
            const std::string joined = std::string(option) + "=";
            // Covers option and value in one argument: "--server=abc" is recorded as
            // "--server=***". Case is ignored in the match, but the name is kept as typed.
            if (strncasecmp(argument.c_str(), joined.c_str(), joined.size()) == 0) {
                arguments.resize(arguments.size() - argument.size());
                arguments += argument.substr(0, joined.size()) + "***";
            }
        }
    }
    return {
        {"PNVERSION", Strfmt_String("%i", static_cast<int32_t>(Version::GetCurrent().ToPacked()))},
        {"PNARGS", arguments},
        {"PNPATH", argc > 0 && argv[0] != nullptr ? argv[0] : ""},
        {"PNNOGUI", Strfmt_String("%d", no_gui ? 1 : 0)}};
}
