/*
 * Turns senders and texts into tagged byte strings (grams) and keeps each as bits of a fixed-size
 * filter. Adding and asking must build a gram byte for byte alike and both go through bitsOf(), so
 * a change to the tags, the splitting or the hash makes filters already stored miss rows they
 * cover. A clear bit proves a gram absent; set bits may come from other grams.
 */
#include "blockgrams.h"

#include "cp936.h"

#include <algorithm>
#include <cstring>

namespace journal {

namespace {

// Where the character after the one at i starts.
std::size_t nextCharacter(std::string_view text, std::size_t i)
{
    // An i already at the end gives size + 1; addText() gets that as end for the last character
    // and leaves it unused.
    for (++i; i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++i) {
    }
    return i;
}

// A gram's kind, before its bytes: a sender is never taken for a text.
constexpr char TextTag = 't';
constexpr char PeerTag = 'p';

std::string tagged(char tag, std::string_view bytes)
{
    std::string gram(1, tag);
    gram += bytes;
    return gram;
}

// FNV-1a, 64 bits: the same on every platform, for filters stored.
std::uint64_t hash(std::string_view bytes)
{
    std::uint64_t h = 14695981039346656037ull;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// The bits of a gram: Hashes of them, by double hashing.
template <typename Each>
void bitsOf(std::string_view gram, Each each)
{
    const std::uint64_t h = hash(gram);
    const auto first = static_cast<std::uint32_t>(h);
    // Odd, so never 0: a step of 0 would put all the probes on one bit.
    const auto step = static_cast<std::uint32_t>(h >> 32) | 1u;
    for (int i = 0; i < BlockGrams::Hashes; ++i)
        each((first + static_cast<std::uint32_t>(i) * step) % (BlockGrams::Bytes * 8));
}

}  // namespace

BlockGrams BlockGrams::fromBytes(std::string_view bytes)
{
    BlockGrams grams;
    if (bytes.size() == Bytes)
        std::memcpy(grams.bits_.data(), bytes.data(), Bytes);
    else
        grams.anything_ = true;
    return grams;
}

void BlockGrams::add(std::string_view gram)
{
    bitsOf(gram, [this](std::uint32_t bit) { bits_[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8)); });
}

bool BlockGrams::mayHold(const std::string& gram) const
{
    bool all = true;
    // Such a filter's bits are all still 0 and would deny every gram.
    if (anything_)
        return true;
    bitsOf(gram, [&](std::uint32_t bit) { all = all && (bits_[bit / 8] & (1u << (bit % 8))) != 0; });
    return all;
}

void BlockGrams::addPeer(std::string_view peer)
{
    add(peerGram(peer));
}

std::string BlockGrams::peerGram(std::string_view peer)
{
    return tagged(PeerTag, peer);
}

void BlockGrams::addText(std::string_view utf8)
{
    std::string gram(1, TextTag);
    for (std::size_t first = 0; first < utf8.size();) {
        const std::size_t second = nextCharacter(utf8, first);
        const std::size_t end = nextCharacter(utf8, second);
        // Back to the tag alone. "abc" adds ta, tab, tb, tbc and tc: the last character has no
        // pair.
        gram.resize(1);
        gram.append(utf8.substr(first, second - first));
        add(gram);
        if (second < utf8.size()) {
            gram.append(utf8.substr(second, end - second));
            add(gram);
        }
        first = second;
    }
}

std::vector<std::string> BlockGrams::textGrams(std::string_view utf8)
{
    std::vector<std::string> grams;
    if (utf8.empty() || !cp936::wellFormedUtf8(utf8))
        return grams;
    const std::size_t second = nextCharacter(utf8, 0);
    // One character has no pair, so its own gram is asked; longer texts ask pairs only, which are
    // rarer than their characters.
    if (second == utf8.size())
        return {tagged(TextTag, utf8)};
    for (std::size_t first = 0; first < utf8.size();) {
        const std::size_t next = nextCharacter(utf8, first);
        if (next == utf8.size())
            break;
        const std::string gram = tagged(TextTag, utf8.substr(first, nextCharacter(utf8, next) - first));
        // A repeated pair is asked once: "aaa" gives just taa.
        if (std::find(grams.begin(), grams.end(), gram) == grams.end())
            grams.push_back(gram);
        first = next;
    }
    return grams;
}

}  // namespace journal
