/*
 * Runs threads through a handle record, keeps a process-relative clock, gathers random bytes and
 * wraps a few file and memory calls. A start goes from ThreadHandle through CreateThreadWithStack
 * into ThreadEntry, which waits on the record's mutex until the handle is filled in.
 * AlertableThread builds on that handle with an event and a stop flag, which Stop sets before it
 * joins. The tick and microsecond clocks share one base, set by the first reading.
 */
#include "sync/util/posix/thrsync_posix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "sync/logging/pnlog.h"
#include "sync/util/digest/base_hash.h"
#include "sync/util/files/cloud_path.h"
#include "sync/util/files/directory_ops.h"
#include "sync/util/files/env.h"
#include "sync/util/posix/util_posix.h"
#include "sync/util/util_helpers.h"

namespace {

// Handed from the starting thread to the new one. The mutex is held by the
// starter until the ThreadHandle is filled in, so the start function never sees
// a half-made record.
struct ThreadStartRecord {
    ThreadStartRoutine start;
    void* argument;
    pthread_mutex_t mutex;
};

void* ThreadEntry(void* raw) {
    auto* record = static_cast<ThreadStartRecord*>(raw);
    // Taking the mutex and at once releasing it is only a wait: Start holds it until thread,
    // running and out_thread are written, so the routine can rely on them.
    HARD_ASSERT(pthread_mutex_lock(&record->mutex) == 0);
    HARD_ASSERT(pthread_mutex_unlock(&record->mutex) == 0);
    void* result = record->start(record->argument);
    // Start does not touch the record after its unlock, so from here the new thread owns it and
    // frees it.
    HARD_ASSERT(pthread_mutex_destroy(&record->mutex) == 0);
    delete record;
    return result;
}

int64_t MonotonicNanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::atomic<int64_t> g_clock_base{-1};

// Returns now minus the shared base. With a base of 5,000,000,000 ns, a reading at 5,002,500,000
// gives 2,500,000, which GetTickCount cuts to 2 and GetMicroseconds to 2500.
uint64_t NanosSinceBase() {
    int64_t now = MonotonicNanos();
    int64_t base = g_clock_base.load(std::memory_order_acquire);
    if (base < 0) {
        int64_t expected = -1;
        // The first reading of the process fixes the base; racing first readers
        // agree on whichever came first.
        if (g_clock_base.compare_exchange_strong(expected, now)) return 0;
        // The failed exchange left the winner's base in `expected`.
        base = expected;
    }
    // A racing reader may have taken its time just before the winner did; it gets 0 instead of an
    // unsigned wrap-around.
    return now > base ? static_cast<uint64_t>(now - base) : 0;
}

std::atomic<int> g_nic_socket{0};

// Repeats a read that a signal interrupted, but hands back a short count as it is, so the caller
// must check how much came.
ssize_t ReadSome(int fd, void* buffer, size_t size) {
    ssize_t got;
    do {
        got = read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

void* AlertableThreadEntry(void* object) {
    return reinterpret_cast<void*>(
        static_cast<intptr_t>(static_cast<AlertableThread*>(object)->Run()));
}

}  // namespace

void ThreadHandle::Init(ThreadAlertCallback callback) {
    running = false;
    thread = pthread_t{};
    keepRunning = false;
    alert = callback;
}

bool ThreadHandle::Start(ThreadStartRoutine start, void* argument, pthread_t* out_thread) {
    // Set before the thread exists, so a routine that loops on this flag finds it true on its
    // first pass.
    keepRunning = true;
    auto* record = new ThreadStartRecord{start, argument, {}};
    HARD_ASSERT(pthread_mutex_init(&record->mutex, nullptr) == 0);
    HARD_ASSERT(pthread_mutex_lock(&record->mutex) == 0);
    pthread_t created;
    HARD_ASSERT(CreateThreadWithStack(&created, ThreadEntry, record) == 0);
    thread = created;
    running = true;
    if (out_thread) *out_thread = created;
    HARD_ASSERT(pthread_mutex_unlock(&record->mutex) == 0);
    return running;
}

void ThreadHandle::Alert() {
    if (keepRunning && alert) alert(this);
}

void ThreadHandle::Join() {
    // Cleared before the wait, so a routine that polls the flag can end; joining first could block
    // for good.
    keepRunning = false;
    if (!running) return;
    pthread_join(thread, nullptr);
    thread = pthread_t{};
    running = false;
}

uint64_t GetTickCount() {
    return NanosSinceBase() / 1000000;
}
uint64_t GetTickCount64() {
    return GetTickCount();
}
uint64_t GetMicroseconds() {
    return NanosSinceBase() / 1000;
}
void InitMonotonicClock() {
    NanosSinceBase();
}

uint32_t GetRandomBytes(void* buffer, size_t size) {
    int fd = Env::Default().Open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fd = Env::Default().Open("/dev/random", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        // Reading /dev/random can block while the kernel lacks entropy; in non-blocking mode that
        // becomes a short or failed read, which shows in the returned count.
        if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
            close(fd);
            return 0;
        }
    }
    ssize_t got = ReadSome(fd, buffer, size);
    close(fd);
    return got > 0 ? static_cast<uint32_t>(got) : 0;
}

bool InitRandomSeed() {
    uint8_t block[20];
    // A short read counts as none: the block is zeroed, then bytes 8 to 11 take the process id and
    // 16 to 19 the time, lowest byte first. Process id 0x1234 puts 0x34 in block[8] and 0x12 in
    // block[9].
    if (GetRandomBytes(block, sizeof block) < sizeof block) {
        memset(block, 0, sizeof block);
        uint32_t pid = static_cast<uint32_t>(getpid());
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        for (int i = 0; i < 4; ++i) {
            block[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
            block[16 + i] = static_cast<uint8_t>(now >> (8 * i));
        }
    }
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    sha1->Update(block, sizeof block);
    ByteVector digest = sha1->Final();
    uint32_t words[5] = {};
    // Packs four digest bytes into a word, lowest first: 01 02 03 04 becomes 0x04030201. The 20
    // bytes of SHA-1 fill all five words.
    for (size_t i = 0; i < 5 && digest.size() >= (i + 1) * 4; ++i) {
        words[i] = static_cast<uint32_t>(digest[4 * i]) |
                   static_cast<uint32_t>(digest[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(digest[4 * i + 2]) << 16 |
                   static_cast<uint32_t>(digest[4 * i + 3]) << 24;
    }
    Mt19937SeedArray(words, 5);
    return true;
}

int32_t GetLocalSecondsOfDay() {
    time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local)) return 0;
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

int WriteAll(int fd, const void* data, int32_t length) {
    const char* bytes = static_cast<const char*>(data);
    int32_t done = 0;
    while (done < length) {
        ssize_t wrote = write(fd, bytes + done, static_cast<size_t>(length - done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write may accept fewer bytes than offered, so the next pass goes on from the first byte
        // not yet taken.
        done += static_cast<int32_t>(wrote);
    }
    return 0;
}

bool WriteFileAllAt(const char* path, const void* data, int32_t length) {
    // With the old name gone, the open creates a new file: the mode applies, and a process that
    // still has the old file open keeps its contents. The result is ignored because the file may
    // not exist.
    Env::Default().Unlink(path);
    int fd = Env::Default().Open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    int error = WriteAll(fd, data, length);
    CloseHandle(FileDescriptor{fd});
    return error == 0;
}

bool CreateDirectoriesForPath(const char* path) {
    if (IsCloudPath(path)) return true;
    if (!path) return false;
    std::string copy(path);
    // Steps over the root slash, which would give an empty name. For "/a/b/c" the loop makes "/a"
    // and then "/a/b".
    size_t at = copy[0] == '/' ? 1 : 0;
    while ((at = copy.find('/', at)) != std::string::npos) {
        std::string directory = copy.substr(0, at);
        if (MakeDirectory(directory, 0777, true) != 0) return false;
        ++at;
    }
    return true;
}

bool IsAbsolutePath(const char* path) {
    return path && (path[0] == '/' || IsCloudPath(path));
}

uint64_t GetMaxFileSize(const char* path) {
    constexpr uint64_t kUnlimited = 0xFFFFFFFFFFFFFFFEull;
    struct statfs info;
    if (Env::Default().StatFs(path, &info) != 0) return kUnlimited;
    if (info.f_type == MSDOS_SUPER_MAGIC) return 0xFFFFFFFFull;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < kUnlimited) {
        return limit.rlim_cur;
    }
    return kUnlimited;
}

void* MmapAlloc::Alloc(size_t length) {
    void* memory =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

void MmapAlloc::Free(void* pointer, size_t length) {
    munmap(pointer, length);
}

void SetCpuSocketForNic(void*, int socket) {
    g_nic_socket = socket;
}
int GetCpuSocketForNic() {
    return g_nic_socket;
}

AlertableThread::AlertableThread()
    : event_(CreateEvent(nullptr, false, false, nullptr)), last_second_(GetCachedSteadySeconds()) {}

// Does not stop the thread: Stop must have returned before destruction, or Run would go on using a
// closed event and a dead object.
AlertableThread::~AlertableThread() {
    CloseHandle(event_);
}

void AlertableThread::Start(ThreadHandle* handle) {
    handle->Start(AlertableThreadEntry, this, &thread_id_);
}

void AlertableThread::Stop(ThreadHandle* handle) {
    // The exchange lets one caller through; a second Stop, or one after Join, finds false and
    // returns without joining.
    if (!handle->keepRunning.exchange(false)) return;
    // stop before the event: a waiting thread wakes and sees it at the top of
    // its loop.
    stop_.exchange(true);
    SetEvent(event_);
    handle->Join();
}

void AlertableThread::Wake() {
    SetEvent(event_);
}
