// The tests' reader of a PE file as the code space of an image at its preferred
// base, on a small image made here: where its sections land, what lies where,
// and files it must refuse.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "PeFileImage.h"

namespace {

constexpr std::uint64_t preferred_base = 0x140000000;
constexpr std::size_t nt = 0x80;
constexpr std::size_t optional = nt + 24;
constexpr std::size_t sections = optional + 240;
constexpr std::uint32_t text_rva = 0x1000;
constexpr std::uint32_t text_size = 0x10;  // of 0x200 bytes of raw data
constexpr std::uint32_t rdata_rva = 0x2000;
constexpr std::uint32_t image_size = 0x3000;

template <typename Value>
void put(std::vector<std::uint8_t>& file, std::size_t offset, Value value) {
  std::memcpy(file.data() + offset, &value, sizeof(value));
}

void put_section(std::vector<std::uint8_t>& file, int index, std::uint32_t virtual_size, std::uint32_t rva,
                 std::uint32_t raw_size, std::uint32_t raw_offset, std::uint32_t characteristics) {
  const std::size_t header = sections + 40 * static_cast<std::size_t>(index);
  put(file, header + 8, virtual_size);
  put(file, header + 12, rva);
  put(file, header + 16, raw_size);
  put(file, header + 20, raw_offset);
  put(file, header + 36, characteristics);
}

// An x64 image of two sections: .text, 16 bytes of code in 512 of raw data
// (the rest 0xAA, which the loader doesn't map), and .rdata, whose virtual size
// is left 0, so that its raw data's size counts.
std::vector<std::uint8_t> small_image() {
  std::vector<std::uint8_t> file(0x600, 0);
  put<std::uint16_t>(file, 0, 0x5A4D);
  put<std::uint32_t>(file, 0x3C, nt);
  put<std::uint32_t>(file, nt, 0x00004550);
  put<std::uint16_t>(file, nt + 4, 0x8664);
  put<std::uint16_t>(file, nt + 6, 2);
  put<std::uint16_t>(file, nt + 20, 240);
  put<std::uint16_t>(file, optional, 0x20B);
  file[optional + 2] = 14;
  file[optional + 3] = 38;
  put<std::uint64_t>(file, optional + 24, preferred_base);
  put<std::uint32_t>(file, optional + 56, image_size);
  put<std::uint32_t>(file, optional + 60, 0x200);
  put<std::uint32_t>(file, optional + 108, 16);
  put_section(file, 0, text_size, text_rva, 0x200, 0x200, 0x60000020);
  put_section(file, 1, 0, rdata_rva, 0x200, 0x400, 0x40000040);
  std::memset(file.data() + 0x200, 0xAA, 0x200);
  for (std::uint8_t i = 0; i < text_size; ++i) {
    file[0x200 + i] = static_cast<std::uint8_t>(0x90 + i);
  }
  std::memset(file.data() + 0x400, 0x55, 0x200);
  return file;
}

std::vector<std::uint8_t> read(const PeFileImage& image, std::uint64_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  bytes.resize(image.read(address, bytes));
  return bytes;
}

TEST(PeFileImage, LaysEachSectionAtThePreferredBaseAsTheLoaderMapsIt) {
  const PeFileImage image(small_image());
  EXPECT_EQ(image.base(), preferred_base);
  EXPECT_EQ(image.size(), image_size);
  EXPECT_EQ(image.linker_major(), 14);
  EXPECT_EQ(image.linker_minor(), 38);
  EXPECT_EQ(read(image, preferred_base, 2), (std::vector<std::uint8_t>{0x4D, 0x5A}));
  // The code, then zeros: raw data past a section's virtual size is not mapped.
  const auto code = read(image, preferred_base + text_rva + text_size - 2, 4);
  EXPECT_EQ(code, (std::vector<std::uint8_t>{0x9E, 0x9F, 0, 0}));
  EXPECT_EQ(read(image, preferred_base + rdata_rva + 0x1FF, 2), (std::vector<std::uint8_t>{0x55, 0}));
  // Reads stop at the image's end, and nothing lies outside it.
  EXPECT_EQ(read(image, preferred_base + image_size - 1, 8).size(), 1u);
  EXPECT_TRUE(read(image, preferred_base + image_size, 8).empty());
  EXPECT_TRUE(read(image, preferred_base - 1, 8).empty());
}

TEST(PeFileImage, PlacesCodeInExecutableSectionsAndDataInTheRestOfTheImage) {
  const PeFileImage image(small_image());
  EXPECT_EQ(image.place(preferred_base + text_rva), Place::game_code);
  EXPECT_EQ(image.place(preferred_base + text_rva + text_size - 1), Place::game_code);
  EXPECT_EQ(image.place(preferred_base + text_rva + text_size), Place::game_data);
  EXPECT_EQ(image.place(preferred_base), Place::game_data);
  EXPECT_EQ(image.place(preferred_base + rdata_rva + 0x1FF), Place::game_data);
  EXPECT_EQ(image.place(preferred_base + image_size - 1), Place::game_data);
  EXPECT_EQ(image.place(preferred_base + image_size), Place::no_module);
  EXPECT_EQ(image.place(preferred_base - 1), Place::no_module);
}

TEST(PeFileImage, RefusesWhatIsNoX64ImageOrRunsPastTheFile) {
  const auto refused = [](std::vector<std::uint8_t> file) { EXPECT_THROW(PeFileImage{file}, std::runtime_error); };
  auto x86 = small_image();
  put<std::uint16_t>(x86, nt + 4, 0x014C);
  refused(x86);
  auto pe32 = small_image();
  put<std::uint16_t>(pe32, optional, 0x10B);
  refused(pe32);
  auto no_pe = small_image();
  no_pe[nt] = 'X';
  refused(no_pe);
  auto cut = small_image();
  cut.resize(0x500);  // .rdata's raw data runs past the end
  refused(cut);
  auto beyond = small_image();
  put_section(beyond, 1, 0x2000, rdata_rva, 0x200, 0x400, 0x40000040);  // past SizeOfImage
  refused(beyond);
  auto headers_cut = small_image();
  headers_cut.resize(0x90);  // inside the file header
  refused(headers_cut);
}

}  // namespace
