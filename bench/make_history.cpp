// Makes a journal of years of a busy site for bench_history.py: ROWS rows
// written through journal::Journal::write in batches of 10,000, with times
// spread over ten years up to now (a few out of order, as after a clock
// change), 50 controllers that send more or less often (and one taken out
// nine years ago, 10.20.0.51, that sent only in its first year), and what
// they send:
// reports in Chinese (GBK) and in ASCII, status datagrams, a few library
// texts. Deterministic for a seed. No network.
//
//   make-history PATH ROWS [SEED]
//
// What the benchmark searches for, and how often it is there:
//   刷卡开门   (card open) in about a third of the rows
//   非法       (invalid)   in about 1.7%
//   烟感报警   (smoke alarm) in 1 row of 100,000
// Then the index of blocks of them all. Marker "bench-history-rows" = ROWS
// once all are written and indexed.
#include "cp936.h"
#include "journal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int Senders = 50;
constexpr int Batch = 10000;
constexpr std::int64_t TenYearsMs = 3652LL * 24 * 3600 * 1000;

const char* const names[] = {"张伟", "王芳", "李娜", "刘洋", "陈静", "杨磊", "赵敏", "黄勇", "周杰", "吴霞",
                             "徐涛", "孙丽", "马超", "朱琳", "胡军", "郭靖", "何平", "高峰", "林雪", "罗刚"};
const char* const asciiNames[] = {"Li Wei", "Wang Fang", "Zhang Min", "Liu Yang", "Chen Jing",
                                  "Yang Lei", "Zhao Min", "Huang Yong", "Zhou Jie", "Wu Xia"};

struct Event {
    const char* chinese;
    const char* ascii;
    double weight;
};

// The common ones first; 非法卡 (invalid card) about 2% of all rows.
const Event events[] = {
    {"刷卡开门", "CARD-OPEN", 0.52}, {"按钮开门", "BUTTON-OPEN", 0.16}, {"密码开门", "PIN-OPEN", 0.10},
    {"门未关好", "DOOR-HELD", 0.08}, {"远程开门", "REMOTE-OPEN", 0.06}, {"非法卡刷卡", "INVALID-CARD", 0.027},
    {"门被强行打开", "FORCED-OPEN", 0.02}, {"胁迫报警", "DURESS", 0.003},
};

class Maker {
public:
    Maker(unsigned seed, std::int64_t firstYearEnd) : firstYearEnd_(firstYearEnd), random_(seed)
    {
        // Some controllers are busy (a main entrance), most are not.
        std::vector<double> weights;
        for (int i = 0; i < Senders; ++i)
            weights.push_back(1.0 / (1 + i % 10));
        sender_ = std::discrete_distribution<int>(weights.begin(), weights.end());
        std::vector<double> eventWeights;
        for (const Event& e : events)
            eventWeights.push_back(e.weight);
        event_ = std::discrete_distribution<int>(eventWeights.begin(), eventWeights.end());
    }

    journal::Entry next(std::int64_t timeMs)
    {
        journal::Entry e;
        e.timeMs = timeMs;
        e.writer = "listen";
        const double what = uniform_(random_);
        if (what < 0.03) {  // a library text
            e.kind = journal::Kind::LibraryText;
            e.writer = "agent";
            e.bytes = cp936::fromUtf8("控制器服务：运行中，心跳 " + std::to_string(heartbeat_++));
            return e;
        }
        // A controller taken out nine years ago: sends only in the first year.
        const int sender = timeMs < firstYearEnd_ && uniform_(random_) < 0.01 ? Senders : sender_(random_);
        e.peer = "10.20.0." + std::to_string(sender + 1);
        e.peerPort = 60000 + sender;
        if (what < 0.11) {  // a status datagram: 0xC8, then binary fields
            e.bytes = "\xC8";
            for (int i = 0; i < 31; ++i)
                e.bytes += static_cast<char>(random_() & 0xFF);
            return e;
        }
        const int door = 1 + sender * 4 + static_cast<int>(random_() % 4);
        const unsigned card = 10000000 + static_cast<unsigned>(random_() % 90000000);
        char number[16];
        std::snprintf(number, sizeof number, "%08u", card);
        if (uniform_(random_) < 1e-5 / 0.89) {
            e.bytes = cp936::fromUtf8(std::to_string(door) + "号门 烟感报警 " + std::to_string(door % 7 + 1) + "区");
            return e;
        }
        const Event& ev = events[event_(random_)];
        if (uniform_(random_) < 0.7) {
            e.bytes = cp936::fromUtf8(std::to_string(door) + "号门 " + ev.chinese + " 卡号" + number + " " +
                                      names[random_() % std::size(names)]);
        } else {
            e.bytes = std::string("DOOR ") + std::to_string(door) + " " + ev.ascii + " card=" + number +
                      " user=" + asciiNames[random_() % std::size(asciiNames)];
        }
        return e;
    }

    double uniform() { return uniform_(random_); }

private:
    std::int64_t firstYearEnd_;
    std::mt19937_64 random_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    std::discrete_distribution<int> sender_;
    std::discrete_distribution<int> event_;
    long heartbeat_ = 0;
};

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATH ROWS [SEED]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const long long rows = std::atoll(argv[2]);
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
    try {
        journal::Journal j(path);
        if (j.lastId() != 0) {
            std::fprintf(stderr, "%s: not empty\n", path.c_str());
            return 1;
        }
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch()).count();
        Maker maker(seed, now - TenYearsMs * 9 / 10);
        // The gaps add up to ten years less a fortnight: their sum strays by
        // some days either way, and no row may lie ahead of now.
        constexpr std::int64_t FortnightMs = 14LL * 24 * 60 * 60 * 1000;
        const double meanGapMs = static_cast<double>(TenYearsMs - FortnightMs) / static_cast<double>(rows);
        std::exponential_distribution<double> gap(1.0 / meanGapMs);
        std::mt19937_64 clock(seed + 1);
        double t = static_cast<double>(now - TenYearsMs);
        const auto start = std::chrono::steady_clock::now();
        std::vector<journal::Entry> batch;
        for (long long written = 0; written < rows;) {
            batch.clear();
            for (int i = 0; i < Batch && written + i < rows; ++i) {
                t += gap(clock);
                auto timeMs = static_cast<std::int64_t>(t);
                if (maker.uniform() < 0.001)  // a controller's clock a little behind
                    timeMs -= static_cast<std::int64_t>(maker.uniform() * 60000);
                batch.push_back(maker.next(timeMs));
            }
            j.write(batch);
            written += static_cast<long long>(batch.size());
            if (written % 500000 == 0 || written == rows) {
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::fprintf(stderr, "%lld rows, %.0f s, %.0f rows/s\n", written, s, written / s);
            }
        }
        // The index of blocks, as a program that writes the journal keeps
        // it (here without pauses): all of it, timed, as when a journal of
        // years is first written by a version with the index.
        const auto indexing = std::chrono::steady_clock::now();
        std::int64_t blocks = 0;
        for (std::int64_t n; (n = j.indexBlocks(100)) > 0;)
            blocks += n;
        std::fprintf(stderr, "%lld blocks indexed (up to id %lld), %.1f s\n", static_cast<long long>(blocks),
                     static_cast<long long>(j.indexedUpTo()),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - indexing).count());
        j.setMarker("bench-history-rows", rows);
    } catch (const journal::JournalError& e) {
        std::fprintf(stderr, "make-history: %s\n", e.what());
        return 1;
    }
    return 0;
}
