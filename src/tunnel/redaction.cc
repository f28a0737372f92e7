#include "tunnel/redaction.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "tunnel/conf.h"

namespace zelto {
namespace {

constexpr std::string_view HIDDEN_MARK = "[hidden]";

// Trying every part at every position of the error cost positions x parts,
// and sorting the parts of a 1 MiB configuration cost more still: most of a
// second for a refused 1 MiB "up ". The parts are now written into one buffer
// as they are met, only those that can occur in the error are kept, and they
// are found by a hash of their bytes: the cost is the configuration's bytes
// once plus, per position of the error, one look-up per distinct length of part.

// ---- which parts can occur in the error at all ----

// Every part is at least this long, so its first bytes are a gram of the
// error wherever it occurs in it.
constexpr std::size_t GRAM = MIN_HIDDEN_LENGTH;
constexpr std::size_t GRAM_BITS = 1 << 16;

std::size_t gram_bit(std::string_view gram) {
  std::uint32_t h = 2166136261u;
  for (const char c : gram.substr(0, GRAM)) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return (h ^ (h >> 16)) % GRAM_BITS;
}

// What a part must be to be worth keeping for `text`: no longer than it,
// beginning with a gram that begins at a position of it that is read, and
// ending with a gram of it (a part shorter than a gram is only held to the
// length). Without a text, every part is kept.
struct PartFilter {
  using Grams = std::bitset<GRAM_BITS>;
  std::size_t longest = SIZE_MAX;
  std::unique_ptr<Grams> starts;  // of the grams that begin where a part may begin
  std::unique_ptr<Grams> grams;   // of every gram

  bool admits(std::string_view part) const { return part.size() <= longest && grams_admit(part); }

  bool grams_admit(std::string_view part) const {
    if (part.size() < GRAM || !starts) return true;
    return starts->test(gram_bit(part)) && grams->test(gram_bit(part.substr(part.size() - GRAM)));
  }
};

PartFilter filter_for(std::string_view text) {
  PartFilter filter{text.size(), std::make_unique<PartFilter::Grams>(), std::make_unique<PartFilter::Grams>()};
  for (std::size_t i = 0; i + GRAM <= text.size(); ++i) {
    const std::size_t bit = gram_bit(text.substr(i, GRAM));
    if (i < MAX_REDACTED_INPUT) filter.starts->set(bit);
    filter.grams->set(bit);
  }
  return filter;
}

// ---- the parts of a configuration ----

// Parts one after another in one buffer: no allocation per part.
struct PartList {
  std::string bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length in `bytes`
  const PartFilter* filter = nullptr;
  std::string scratch;  // a part being made, reused

  std::string_view operator[](std::size_t i) const { return std::string_view(bytes).substr(spans[i].first, spans[i].second); }
};

void keep(PartList& list, std::string_view part) {
  if (part.size() < MIN_HIDDEN_LENGTH || !list.filter->admits(part)) return;
  list.spans.emplace_back(list.bytes.size(), part.size());
  list.bytes.append(part);
}

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void append_without_white_space(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      if (!is_ascii_white_space(text[i])) out.push_back(text[i]);
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (!d.valid || !is_white_space(d.code_point)) out.append(text.substr(i, d.length));
    i += d.length;
  }
}

// True when neither the first nor the last gram of `part` holds white space:
// its form without white space then begins and ends with the same grams.
bool has_plain_edges(std::string_view part) {
  if (part.size() < GRAM) return false;
  const auto plain = [](std::string_view gram) {
    return std::all_of(gram.begin(), gram.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && !is_ascii_white_space(c); });
  };
  return plain(part.substr(0, GRAM)) && plain(part.substr(part.size() - GRAM));
}

void add_part(PartList& list, std::string_view part) {
  part = trim(part);
  keep(list, part);
  // Most parts cannot occur in the error: their form without white space is
  // judged by its grams before it is made.
  if (has_plain_edges(part) && !list.filter->grams_admit(part)) return;
  list.scratch.clear();
  append_without_white_space(list.scratch, part);
  // Without white space inside, the compact form is the part itself.
  if (list.scratch.size() != part.size()) keep(list, list.scratch);
}

void add_value(PartList& list, std::string_view value) {
  add_part(list, value);
  for (std::size_t comma; (comma = value.find(',')) != std::string_view::npos; value.remove_prefix(comma + 1)) {
    add_part(list, value.substr(0, comma));
  }
  add_part(list, value);
}

// The line as written and as wg reads it, and its value as the daemon and
// wg read it; a value is also taken whole up to the line's end, comment and
// all, as a tool that does not know comments would quote it.
//
// Forms that are the same text are added once: without a comment the line is
// its own uncommented form and the value up to the line's end is the value
// (trimmed alike), and a value without blanks is its own compact form.
void add_line(PartList& list, std::string_view line) {
  const ConfLine read = classify_line(line);
  const std::size_t hash = line.find('#');
  add_part(list, line);
  if (hash != std::string_view::npos) add_part(list, line.substr(0, hash));
  if (const std::size_t eq = line.find('='); eq != std::string_view::npos) add_value(list, line.substr(eq + 1));
  if (!read.has_equals) return;
  if (hash != std::string_view::npos) add_value(list, read.value);
  if (read.compact_value != read.value) add_value(list, read.compact_value);
}

PartList list_parts(std::string_view config, const PartFilter& filter) {
  PartList list;
  list.filter = &filter;
  for (std::size_t start = 0;;) {
    const std::size_t end = config.find("\\n", start);
    add_line(list, config.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return list;
}

// ---- finding them in the error ----

// Hashes are polynomial modulo the Mersenne prime 2^61 - 1: a substring's
// hash comes from two prefix hashes in constant time. A hash only proposes a
// part; its bytes are compared before it is hidden.
constexpr std::uint64_t HASH_MODULUS = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t HASH_BASE = 0x1f3a'5c7b'9d2e'4f61 % HASH_MODULUS;

__extension__ typedef unsigned __int128 Wide;

std::uint64_t mod_mul(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  const std::uint64_t folded = static_cast<std::uint64_t>(product & HASH_MODULUS) + static_cast<std::uint64_t>(product >> 61);
  return folded >= HASH_MODULUS ? folded - HASH_MODULUS : folded;
}

std::uint64_t mod_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum >= HASH_MODULUS ? sum - HASH_MODULUS : sum;
}

std::uint64_t next_hash(std::uint64_t hash, char c) {
  return mod_add(mod_mul(hash, HASH_BASE), static_cast<unsigned char>(c) + 1u);
}

std::uint64_t hash_of(std::string_view bytes) {
  std::uint64_t hash = 0;
  for (const char c : bytes) hash = next_hash(hash, c);
  return hash;
}

// Prefix hashes and powers of the base over the part of a text that a part
// can cover.
struct TextHashes {
  std::vector<std::uint64_t> prefix;  // prefix[i]: hash of the first i bytes
  std::vector<std::uint64_t> power;   // power[i]: HASH_BASE^i
};

TextHashes hash_text(std::string_view text) {
  TextHashes hashes{std::vector<std::uint64_t>(text.size() + 1), std::vector<std::uint64_t>(text.size() + 1)};
  hashes.power[0] = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    hashes.prefix[i + 1] = next_hash(hashes.prefix[i], text[i]);
    hashes.power[i + 1] = mod_mul(hashes.power[i], HASH_BASE);
  }
  return hashes;
}

std::uint64_t hash_at(const TextHashes& hashes, std::size_t start, std::size_t length) {
  const std::uint64_t before = mod_mul(hashes.prefix[start], hashes.power[length]);
  return mod_add(hashes.prefix[start + length], HASH_MODULUS - before);
}

// The parts by hash, and their lengths longest first.
struct PartIndex {
  std::unordered_multimap<std::uint64_t, std::string_view> by_hash;
  std::vector<std::size_t> lengths;
};

PartIndex index_parts(const std::vector<std::string_view>& parts) {
  PartIndex index;
  index.by_hash.reserve(parts.size());
  for (const std::string_view part : parts) {
    index.by_hash.emplace(hash_of(part), part);
    index.lengths.push_back(part.size());
  }
  std::sort(index.lengths.begin(), index.lengths.end(), std::greater<>());
  index.lengths.erase(std::unique(index.lengths.begin(), index.lengths.end()), index.lengths.end());
  return index;
}

// The length of the longest part that `text` holds at `start`, or 0.
std::size_t longest_part_at(const PartIndex& index, const TextHashes& hashes, std::string_view text,
                            std::size_t start) {
  const std::size_t room = hashes.prefix.size() - 1 - start;
  for (const std::size_t length : index.lengths) {
    if (length > room) continue;
    const auto [first, last] = index.by_hash.equal_range(hash_at(hashes, start, length));
    for (auto it = first; it != last; ++it) {
      if (text.substr(start, length) == it->second) return length;
    }
  }
  return 0;
}

std::string redacted_by(std::string_view text, const PartIndex& index) {
  const std::size_t longest = index.lengths.empty() ? 0 : index.lengths.front();
  const TextHashes hashes = hash_text(text.substr(0, std::min(text.size(), MAX_REDACTED_INPUT + longest)));
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && i < MAX_REDACTED_INPUT) {
    // Matched against the whole text, so that a part beginning within the
    // bytes read is hidden whole.
    if (const std::size_t length = longest_part_at(index, hashes, text, i); length > 0) {
      out += HIDDEN_MARK;
      i += length;
    } else {
      out.push_back(text[i++]);
    }
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace

std::vector<std::string> configuration_parts(std::string_view config) {
  const PartFilter every_part;
  const PartList list = list_parts(config, every_part);
  std::vector<std::string> parts;
  parts.reserve(list.spans.size());
  for (std::size_t i = 0; i < list.spans.size(); ++i) parts.emplace_back(list[i]);
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  return parts;
}

std::string redacted(std::string_view text, const std::vector<std::string>& hidden) {
  const PartFilter filter = filter_for(text);
  std::vector<std::string_view> kept;
  for (const std::string& part : hidden) {
    if (!part.empty() && filter.admits(part)) kept.push_back(part);
  }
  return redacted_by(text, index_parts(kept));
}

std::string redacted_error(std::string_view error, std::string_view config) {
  if (config.empty()) return std::string(error);
  const PartFilter filter = filter_for(error);
  const PartList list = list_parts(config, filter);
  std::vector<std::string_view> kept;
  kept.reserve(list.spans.size());
  for (std::size_t i = 0; i < list.spans.size(); ++i) kept.push_back(list[i]);
  return redacted_by(error, index_parts(kept));
}

}  // namespace zelto
