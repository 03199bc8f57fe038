// Measures how fast the address library loads: a generated file of a million
// entries, shaped like a real one, decoded into a fresh shared mapping. Prints
// figures, never passes or fails: its exit code only says whether the decoders agree.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Encoder.h"
#include "REL/AddressLibrary.h"
#include "REL/ID.h"

namespace {

constexpr std::size_t entry_count = 1'000'000;
// An odd number, so the median is a figure that was really measured.
constexpr int rounds = 9;

// The low `size` bytes of the value, lowest first, as the file stores them: operand(700, 2) gives
// BC 02, since 700 is 0x2BC.
std::vector<std::uint8_t> operand(std::uint64_t value, int size) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return bytes;
}

// IDs mostly consecutive with gaps, offsets growing by varied deltas, scaled and
// unscaled entries mixed, and now and then an entry forced to each type code.
std::vector<std::byte> generate_library() {
  addrlib::Writer writer({.version = {1, 7, 23, 0}, .name = "benchmark", .pointer_size = 8});
  // A fixed seed, so that every run decodes the same file and figures can be compared.
  std::mt19937_64 random(12345);
  std::uint64_t id = 1;
  std::uint64_t offset = 0x1000;
  for (std::size_t i = 0; i < entry_count; ++i) {
    const std::uint64_t previous_id = id;
    const std::uint64_t roll = random() % 100;
    // Of 100 rolls, 85 step by 1, 12 by 2 to 201 and 3 by 300 to 60299.
    id += roll < 85 ? 1 : (roll < 97 ? 2 + random() % 200 : 300 + random() % 60000);
    // Half the steps are multiples of 8 from 8 to 128; of the rest, 45 in 100 rolls go up to 240
    // and 5 up to 65520.
    offset += roll < 50 ? 8 * (1 + random() % 16) : 1 + random() % (roll < 95 ? 0xF0 : 0xFFF0);
    // The first eight of each 997 entries, after the very first entry, get codes 0 to 7. As 997 is
    // odd, a given code falls on even and odd `i` in turn, so it meets both scaled and unscaled
    // offsets.
    const std::size_t forced = i % 997;
    if (forced < 8 && i > 0) {
      // ID code `forced` with a matching operand, offset code 7 (absolute, 4 bytes).
      std::vector<std::uint8_t> bytes;
      switch (forced) {
        case 0:
          bytes = operand(id, 8);
          break;
        case 1:
          id = previous_id + 1;
          break;
        case 2:
          id = previous_id + 5;
          bytes = operand(5, 1);
          break;
        case 3:
          id = previous_id - 3;
          bytes = operand(3, 1);
          break;
        case 4:
          id = previous_id + 700;
          bytes = operand(700, 2);
          break;
        case 5:
          id = previous_id - 2;
          bytes = operand(2, 2);
          break;
        case 6:
          id = previous_id & 0xFFFF;
          bytes = operand(id, 2);
          break;
        case 7:
          bytes = operand(id & 0xFFFFFFFF, 4);
          id &= 0xFFFFFFFF;
          break;
      }
      // The offset must fit the four bytes of code 7, and it must be a multiple of 8 so that the
      // scaled form loses nothing when divided.
      offset &= 0xFFFFFFF8;
      const bool scaled = i % 2 == 0;
      const auto offset_bytes = operand(scaled ? offset / 8 : offset, 4);
      bytes.insert(bytes.end(), offset_bytes.begin(), offset_bytes.end());
      // 0x70 is offset code 7 in bits 4 to 6; with ID code 2 and the scale flag the byte is 0xF2.
      writer.raw(static_cast<std::uint8_t>((scaled ? 0x80 : 0) | 0x70 | forced), bytes, id, offset);
      id = std::max(id, previous_id) + 1;  // back to growing IDs
    } else {
      writer.entry(id, offset);
    }
  }
  return writer.bytes();
}

template <class Work>
double milliseconds(Work work) {
  // steady_clock does not jump when the system time is set.
  const auto start = std::chrono::steady_clock::now();
  work();
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

// Takes a copy to sort, because the caller's values must stay in round order for the ratios. Needs
// at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of per-round ratios, their spread and whether the goal is met.
void print_ratio(const char* name, const std::vector<double>& ratios, double goal, bool at_most) {
  const double middle = median(ratios);
  // Decides only the word that is printed; a missed goal does not change the exit code.
  const bool met = at_most ? middle <= goal : middle >= goal;
  std::printf("%s: %.2fx (rounds %.2f-%.2f, %zu rounds), goal at %s %.2fx: %s\n", name, middle,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              ratios.size(), at_most ? "most" : "least", goal, met ? "met" : "NOT MET");
}

void print_milliseconds(const char* name, const std::vector<double>& values) {
  std::printf("%-40s %8.2f ms (%.2f-%.2f)\n", name, median(values), *std::min_element(values.begin(), values.end()),
              *std::max_element(values.begin(), values.end()));
}

// Kind and round together make a name that is used once in a run, such as
// "velstrand-bench-ours-3", so each mapping is asked for under a new name. Copying char by char to
// wide characters suits only ASCII text.
std::wstring fresh_name(const char* what, int round) {
  return L"velstrand-bench-" + std::wstring(what, what + std::strlen(what)) + L"-" + std::to_wstring(round);
}

// A plain decoder that asks the stream for every field on its own.
void decode_per_field(const std::filesystem::path& path, REL::database::entry_t* table) {
  std::ifstream in(path, std::ios::binary);
  // A file that ends too early throws instead of leaving a field unset. Reading up to the very
  // last byte does not count as the end.
  in.exceptions(std::ios::eofbit | std::ios::failbit | std::ios::badbit);
  std::uint32_t format = 0, parts[4], name_length = 0, pointer_size = 0, count = 0;
  // The format and version are read only to get past them; the name is too, but its length is
  // needed to find what follows.
  in.read(reinterpret_cast<char*>(&format), 4);
  in.read(reinterpret_cast<char*>(parts), 16);
  in.read(reinterpret_cast<char*>(&name_length), 4);
  std::string name(name_length, '\0');
  in.read(name.data(), name_length);
  in.read(reinterpret_cast<char*>(&pointer_size), 4);
  in.read(reinterpret_cast<char*>(&count), 4);
  // Gives the new value for a code, given the previous one. Fields are read straight into
  // integers, which is right only on a little-endian machine.
  const auto read_operand = [&in](int code, std::uint64_t previous) -> std::uint64_t {
    std::uint8_t b1;
    std::uint16_t b2;
    std::uint32_t b4;
    std::uint64_t b8;
    switch (code) {
      case 0:
        in.read(reinterpret_cast<char*>(&b8), 8);
        return b8;
      case 1:
        return previous + 1;
      case 2:
        in.read(reinterpret_cast<char*>(&b1), 1);
        return previous + b1;
      case 3:
        in.read(reinterpret_cast<char*>(&b1), 1);
        return previous - b1;
      case 4:
        in.read(reinterpret_cast<char*>(&b2), 2);
        return previous + b2;
      case 5:
        in.read(reinterpret_cast<char*>(&b2), 2);
        return previous - b2;
      case 6:
        in.read(reinterpret_cast<char*>(&b2), 2);
        return b2;
      // Code 7. The generated file sets no higher code, as bit 3 of its type bytes stays clear.
      default:
        in.read(reinterpret_cast<char*>(&b4), 4);
        return b4;
    }
  };
  std::uint64_t id = 0, offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t type;
    in.read(reinterpret_cast<char*>(&type), 1);
    // The ID's operand comes first in the stream, so this must run before the offset is read.
    id = read_operand(type & 0x0F, id);
    const bool scaled = (type & 0x80) != 0;
    // A scaled code works on the previous offset divided by the pointer size, remainder dropped:
    // from 0x1005 with size 8, a step of 2 goes 0x200, 0x202, and then 0x202 * 8 = 0x1010.
    offset = read_operand((type >> 4) & 7, scaled ? offset / pointer_size : offset);
    if (scaled) offset *= pointer_size;
    table[i] = {id, offset};
  }
}

}  // namespace

int main() {
  const auto path = std::filesystem::temp_directory_path() / "velstrand-bench-library.bin";
  // Built and written before the rounds, so that making the file is not part of any time.
  const auto file = generate_library();
  if (!addrlib::write_file(path, file)) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    return 1;
  }
  // The writer counts one entry for each pass of the generator, so the header's count equals
  // entry_count and the table fits this size exactly.
  const std::uint64_t table_size = entry_count * sizeof(REL::database::entry_t);
  std::printf("address library: %zu entries, %zu bytes; table %llu bytes; medians of %d rounds\n", entry_count,
              file.size(), static_cast<unsigned long long>(table_size), rounds);

  // Each round runs the three, in an order that turns round by round, so that
  // a busy moment slows them alike.
  std::vector<REL::database::entry_t> first_result;
  std::vector<REL::database::entry_t> plain_result;
  std::vector<double> ours, per_field, zero_fill;
  const auto run_ours = [&](int round) {
    // The time covers opening the file, reading the header and creating the mapping as well as
    // decoding, which is what a load costs.
    ours.push_back(milliseconds([&] {
      REL::database::istream_t stream(path);
      REL::database::header_t header;
      header.read(stream);
      REL::database::memory_map map;
      map.create(fresh_name("ours", round), table_size);
      const std::span table(static_cast<REL::database::entry_t*>(map.view()), header.address_count);
      REL::database::fill_fresh_table(stream, header.pointer_size, table);
      // The mapping belongs to this lambda, so one round copies the table out for the comparison
      // at the end.
      if (round == 0) first_result.assign(table.begin(), table.end());
    }));
  };
  const auto run_per_field = [&](int round) {
    per_field.push_back(milliseconds([&] {
      REL::database::memory_map map;
      map.create(fresh_name("plain", round), table_size);
      auto* table = static_cast<REL::database::entry_t*>(map.view());
      decode_per_field(path, table);
      // Part of the measured time: entries are stored in file order, and the forced codes 3, 5 and
      // 6 make some IDs go backwards.
      std::sort(table, table + entry_count, [](const auto& a, const auto& b) { return a.id < b.id; });
      if (round == 0) plain_result.assign(table, table + entry_count);
    }));
  };
  const auto run_zero_fill = [&](int round) {
    zero_fill.push_back(milliseconds([&] {
      REL::database::memory_map map;
      map.create(fresh_name("zero", round), table_size);
      // Touches every byte of a new mapping without reading or decoding anything, which gives the
      // decoder's time something to be measured against.
      std::memset(map.view(), 0, table_size);
    }));
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      // The comma operator runs these from left to right. Odd rounds turn the order around, so
      // neither end of the sequence belongs to one contender.
      run_ours(round), run_per_field(round), run_zero_fill(round);
    } else {
      run_zero_fill(round), run_per_field(round), run_ours(round);
    }
  }
  std::vector<double> per_field_over_ours, ours_over_zero_fill;
  for (int round = 0; round < rounds; ++round) {
    // Divided round by round, since the times of one round were taken close together. Each run
    // adds one value per round, so equal indices belong to the same round.
    per_field_over_ours.push_back(per_field[round] / ours[round]);
    ours_over_zero_fill.push_back(ours[round] / zero_fill[round]);
  }
  print_milliseconds("decode into a fresh mapping:", ours);
  print_milliseconds("per-field std::ifstream::read decoder:", per_field);
  print_milliseconds("zero fill of a fresh mapping (floor):", zero_fill);
  // At least three times as fast as the plain decoder, and below at most 1.1 times the zero fill.
  print_ratio("per-field / ours", per_field_over_ours, 3.0, false);
  print_ratio("ours / zero fill", ours_over_zero_fill, 1.1, true);
  // Entries with equal IDs may come in either order.
  const auto by_id_then_offset = [](const auto& a, const auto& b) {
    return a.id != b.id ? a.id < b.id : a.offset < b.offset;
  };
  // Without a second key the two sorted tables could differ in entries that share an ID although
  // both decoders are right.
  std::sort(first_result.begin(), first_result.end(), by_id_then_offset);
  std::sort(plain_result.begin(), plain_result.end(), by_id_then_offset);
  const bool agree = first_result == plain_result;
  std::printf("both decoders agree: %s\n", agree ? "yes" : "NO");
  std::filesystem::remove(path);
  return agree ? 0 : 1;
}
