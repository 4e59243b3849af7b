// Helper for test_CrashDuringSave: saves table A and table B in turn to one file until killed.
#include "FaultTables.h"
#include "JoyInit.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// usage: fault_saver SETTINGS-FILE COUNTER-FILE
// After each save that returned, the number of such saves is stored in the
// first 8 bytes of COUNTER-FILE (shared with the test through the page cache).
// "ready" goes to standard output after the first save.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fault_saver SETTINGS-FILE COUNTER-FILE\n");
        return 2;
    }
    const int counterFd = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (counterFd < 0) {
        std::perror("fault_saver: counter file");
        return 2;
    }
    void* page =
        ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, counterFd, 0);
    if (page == MAP_FAILED) {
        std::perror("fault_saver: mmap");
        return 2;
    }
    std::atomic_ref<std::uint64_t> saves(*static_cast<std::uint64_t*>(page));
    saves.store(0);

    JoyInit::LoadSettings(argv[1]);
    // The first save writes the table the file does not hold, so every save changes the file.
    bool nextA = JoyInit::Kanavat != Faults::TableA;
    for (std::uint64_t done = 1;; ++done) {
        JoyInit::Kanavat = nextA ? Faults::TableA : Faults::TableB;
        try {
            JoyInit::SaveSettings();
        } catch (const JoyInit::EIniFileException& e) {
            std::fprintf(stderr, "fault_saver: %s (%s)\n", e.what(), e.reason().c_str());
            return 1;
        }
        saves.store(done);
        if (done == 1 && ::write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
        nextA = !nextA;
    }
}
