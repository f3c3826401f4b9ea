#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

// What a block of rows holds, as a Bloom filter: each sender's address, and
// each character and each pair of neighbouring characters of the texts its
// rows show. A row that holds a text holds its pairs (or its character, for
// a text of one), so a block whose filter lacks one of them holds no such
// row; one that has them all may (seldom without). A character is a UTF-8
// lead byte and the continuation bytes after it, as the texts are.
class BlockGrams {
public:
    // For 1,024 rows; two of them in a page of the journal (4,096 bytes).
    static constexpr std::size_t Bytes = 2000;
    static constexpr int Hashes = 3;

    BlockGrams() { bits_.fill(0); }
    // A filter as stored; for bytes of another size, one that may hold
    // anything.
    static BlockGrams fromBytes(std::string_view bytes);

    void addPeer(std::string_view peer);
    void addText(std::string_view utf8);

    // What a text asks of a block: its pairs, or its one character; none
    // for an empty text or one that is not well-formed UTF-8 (every block
    // may hold it).
    static std::vector<std::string> textGrams(std::string_view utf8);
    static std::string peerGram(std::string_view peer);
    bool mayHold(const std::string& gram) const;

    std::string_view bytes() const { return {reinterpret_cast<const char*>(bits_.data()), bits_.size()}; }

private:
    void add(std::string_view gram);
    std::array<std::uint8_t, Bytes> bits_;
    bool anything_ = false;
};

}  // namespace journal
