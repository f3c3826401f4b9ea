// Journal write cost benchmark: see README.md.
//
// 64-byte datagrams arriving at a paced 20,000 a second, written to a new
// journal in batches of N (one transaction each, as the listener batches
// them), for each N: the CPU time per datagram (the whole process, user and
// system), how long a write call takes, and whether the writes kept pace.
#include "journal.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Rate = 20000;

// The total runs from the start of the process and covers all its threads, so only the difference
// of two calls measures a span.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Takes its own copy to sort, leaving the caller's order alone. The rank is cut down to a whole
// index, without interpolation: of 100 values, p = 0.99 gives 98.01, so index 98, the second
// largest. p must lie in 0 to 1; 1 gives the maximum.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Adds up file lengths, not allocated blocks, and does not descend into subfolders.
std::uintmax_t sizeOnDisk(const std::filesystem::path& folder)
{
    std::uintmax_t total = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder))
        total += file.file_size();
    return total;
}

void run(const std::filesystem::path& folder, int batchSize, int seconds)
{
    // Deletes the folder with all it holds, so that no row inherits the rows or file size of the
    // one before.
    std::filesystem::remove_all(folder);
    journal::Journal j((folder / "journal.sqlite").string());

    std::mt19937 random(batchSize);
    std::vector<journal::Entry> batch(static_cast<std::size_t>(batchSize));
    for (journal::Entry& e : batch) {
        e.peer = "127.0.0.1";
        e.peerPort = 41234;
        e.bytes.resize(64);
    }
    const int batches = Rate * seconds / batchSize;
    // The time in which one batch arrives: 50 us for N = 1, 50 ms for N = 1000.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(batchSize) / Rate));
    std::vector<double> writeMs;
    writeMs.reserve(static_cast<std::size_t>(batches));
    double worstLagMs = 0;

    const double cpuStart = cpuSeconds();
    const Clock::time_point start = Clock::now();
    for (int b = 0; b < batches; ++b) {
        // The batch is due once its last datagram has arrived.
        const Clock::time_point due = start + period * (b + 1);
        // Due times count from the start, so one slow write does not shift the later ones. When
        // the loop is behind, this returns at once and the batches catch up.
        std::this_thread::sleep_until(due);
        const auto now = std::chrono::system_clock::now();
        const std::int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        // Filled before the write is timed, yet still part of the CPU time per datagram.
        for (journal::Entry& e : batch) {
            e.timeMs = ms;
            for (char& c : e.bytes)
                c = static_cast<char>(random());
        }
        const Clock::time_point before = Clock::now();
        j.write(batch);
        const Clock::time_point after = Clock::now();
        writeMs.push_back(std::chrono::duration<double, std::milli>(after - before).count());
        // Positive only if the write ended after the next batch was due. For N = 10 the first
        // batch is due at 0.5 ms and must be written by 1.0 ms. Starting from 0, the maximum stays
        // 0 when every batch made it.
        worstLagMs = std::max(worstLagMs, std::chrono::duration<double, std::milli>(after - (due + period)).count());
    }
    // Both spans end here, before the sorting and printing below can add to them.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    const int datagrams = batches * batchSize;
    std::printf("%6d %9d %9.1f %8.2f %8.3f %8.3f %8.3f %8s %8.1f\n", batchSize, datagrams, wall,
                cpu * 1e6 / datagrams, percentile(writeMs, 0.5), percentile(writeMs, 0.99),
                percentile(writeMs, 1.0), worstLagMs <= 0 ? "yes" : "NO", sizeOnDisk(folder) / 1e6);
}

}  // namespace

int main(int argc, char* argv[])
{
    // Text that is not a number reads as 0 and is raised to 1 second.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "bench_journal";
    std::printf("64-byte datagrams at %d/s for %d s a row, written to a new journal in batches of N\n", Rate,
                seconds);
    std::printf("(CPU: the whole process, user and system, per datagram; write: one write() call;\n"
                " kept up: every batch written before the next was due)\n\n");
    std::printf("%6s %9s %9s %8s %8s %8s %8s %8s %8s\n", "N", "datagrams", "wall s", "CPU us", "write p50",
                "p99 ms", "max ms", "kept up", "MB");
    for (int batchSize : {1, 10, 100, 1000})
        run(folder, batchSize, seconds);
    std::filesystem::remove_all(folder);
}
