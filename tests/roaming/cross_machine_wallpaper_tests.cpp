// The desktop wallpaper between two machines sharing one store of cross-platform settings: what PC1's
// logoff puts into the store (the picture as JPEG and as BMP, stamped alike) and what PC2's logon
// makes of it (a local JPEG that the user's WallPaper value names), for a JPEG, a PNG and a store
// BMP with a palette that is newer than the store's JPEG.
#include <gtest/gtest.h>

// The platform's INT32 stands; libjpeg's own would clash with it.
#define XMD_H
#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cross_machine_fixture.h"

namespace {

using namespace kav::e2e;
using Bytes = std::vector<unsigned char>;

const char kGroup[] = "{B3E51D40-0000-4000-8000-000000000001}";
const char kObject[] = "{B3E51D40-0000-4000-8000-0000000000C1}";

std::string Definitions() {
    return std::string(
               "<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"{B3E51D40-0000-4000-8000-0000000000AA}\">\n"
               "  <Group Name=\"Desktop\" GUID=\"") +
           kGroup + "\">\n    <Object Name=\"Wallpaper\" GUID=\"" + kObject +
           "\"><Platform><Wallpaper/></Platform></Object>\n  </Group>\n</GroupDefinitions>\n";
}

void PutLe(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back((unsigned char)(v >> (8 * i)));
}
void PutBe(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back((unsigned char)(v >> (8 * i)));
}

// A baseline JPEG of one colour (0xRRGGBB).
Bytes SolidJpeg(int width, int height, uint32_t rgb) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    Bytes row;
    for (int x = 0; x < width; ++x)
        row.insert(row.end(), {(unsigned char)(rgb >> 16), (unsigned char)(rgb >> 8), (unsigned char)rgb});
    while (c.next_scanline < c.image_height) {
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&c, &line, 1);
    }
    jpeg_finish_compress(&c);
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&c);
    free(out);
    return bytes;
}

// The colour of a JPEG's pixel in the middle of its right half, or -1 when the file is no JPEG
// libjpeg reads.
long RightColour(const std::string& file) {
    if (file == "<none>" || file.size() < 4 || (unsigned char)file[0] != 0xFF ||
        (unsigned char)file[1] != 0xD8)
        return -1;
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(file.data()), (unsigned long)file.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    Bytes row(size_t(d.output_width) * 3);
    long colour = -1;
    while (d.output_scanline < d.output_height) {
        JSAMPROW line = row.data();
        const JDIMENSION y = d.output_scanline;
        jpeg_read_scanlines(&d, &line, 1);
        if (y == d.output_height / 2) {
            const size_t x = d.output_width * 3 / 4 * 3;
            colour = long(row[x]) << 16 | long(row[x + 1]) << 8 | row[x + 2];
        }
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return colour;
}

// Within what a JPEG's rounding moves a solid colour.
bool Near(long colour, uint32_t rgb) {
    if (colour < 0) return false;
    for (int shift : {16, 8, 0})
        if (std::abs(int((colour >> shift) & 0xFF) - int((rgb >> shift) & 0xFF)) > 8) return false;
    return true;
}

// An 8-bit BMP with a palette: its left half takes the first colour, its right half the second.
Bytes IndexedBmp(int width, int height, uint32_t left, uint32_t right) {
    const uint32_t stride = uint32_t((width + 3) / 4 * 4), offset = 14 + 40 + 2 * 4;
    Bytes b = {'B', 'M'};
    PutLe(b, offset + stride * height, 4), PutLe(b, 0, 4), PutLe(b, offset, 4);
    PutLe(b, 40, 4), PutLe(b, uint32_t(width), 4), PutLe(b, uint32_t(height), 4), PutLe(b, 1, 2),
        PutLe(b, 8, 2);
    PutLe(b, 0, 4), PutLe(b, stride * height, 4), PutLe(b, 3780, 4), PutLe(b, 3780, 4), PutLe(b, 2, 4),
        PutLe(b, 0, 4);
    PutLe(b, left, 4), PutLe(b, right, 4);
    for (int y = 0; y < height; ++y)
        for (uint32_t x = 0; x < stride; ++x) b.push_back(x < uint32_t(width) / 2 ? 0 : 1);
    return b;
}

uint32_t Crc32(const Bytes& p) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char v : p) {
        c ^= v;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// An RGB PNG of one colour, its pixels in one stored deflate block.
Bytes SolidPng(int width, int height, uint32_t rgb) {
    Bytes raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < width; ++x)
            raw.insert(raw.end(),
                       {(unsigned char)(rgb >> 16), (unsigned char)(rgb >> 8), (unsigned char)rgb});
    }
    Bytes z = {0x78, 0x01, 1};
    PutLe(z, uint32_t(raw.size()), 2), PutLe(z, uint32_t(~raw.size() & 0xFFFF), 2);
    z.insert(z.end(), raw.begin(), raw.end());
    uint32_t a = 1, s = 0;
    for (unsigned char v : raw) a = (a + v) % 65521, s = (s + a) % 65521;
    PutBe(z, s << 16 | a);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&png](const char* type, const Bytes& data) {
        PutBe(png, uint32_t(data.size()));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        PutBe(png, Crc32(body));
    };
    Bytes header;
    PutBe(header, uint32_t(width)), PutBe(header, uint32_t(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", header);
    chunk("IDAT", z);
    chunk("IEND", {});
    return png;
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

const uint32_t kSea = 0x2060C0, kSun = 0xE6B428, kRed = 0xC01E28, kGreen = 0x28B43C;

struct WallpaperCase {
    const char* name;
    const char* file;  // PC1's picture, in C:\Wallpapers
    Bytes picture;
    // A BMP put into the store after PC1's logoff, newer than the store's JPEG (empty: none).
    Bytes newerStoreBmp;
    uint32_t arrives;  // the colour of the right half of PC2's local JPEG
};
void PrintTo(const WallpaperCase& c, std::ostream* os) { *os << c.name; }

class CrossMachineWallpaperTest : public CrossMachineFixture,
                                  public ::testing::WithParamInterface<WallpaperCase> {
protected:
    void SetUp() override {
        MakeRoot("cpswallpaper");
        SetUpMachines({{"desktop.xml", Definitions()}});
        // Where the user's application data is, as every profile made from the default one names it.
        for (const char* pc : {"PC1", "PC2"}) {
            const Result r = Script(
                pc,
                "reg load HKU\\DefaultUser C:\\Users\\Default\\NTUSER.DAT\n"
                "reg set \"HKU\\DefaultUser\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User "
                "Shell "
                "Folders\" AppData REG_EXPAND_SZ %USERPROFILE%\\AppData\\Roaming\n"
                "reg unload HKU\\DefaultUser\n");
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
    fs::path StoreImage(const char* extension) const {
        return Group(kGroup) / kObject / (std::string("KAV_Wallpaper.") + extension);
    }
};

TEST_P(CrossMachineWallpaperTest, ThePictureReachesTheOtherMachineAsALocalJpeg) {
    const WallpaperCase& c = GetParam();
    WriteBytes(Drive("PC1") / "Wallpapers" / c.file, c.picture);
    Result r = Session(
        "PC1", std::string("reg set \"USER_KEY\\Control Panel\\Desktop\" WallPaper REG_SZ C:\\Wallpapers\\") +
                   c.file + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(fs::exists(StoreImage("jpg"))) << r.out;
    ASSERT_TRUE(fs::exists(StoreImage("bmp"))) << r.out;
    EXPECT_EQ(fs::last_write_time(StoreImage("jpg")), fs::last_write_time(StoreImage("bmp"))) << r.out;
    EXPECT_FALSE(fs::exists(Group(kGroup) / kObject / (std::string("KAV_Wallpaper.") + "png"))) << r.out;
    if (!c.newerStoreBmp.empty()) {
        const auto jpegTime = fs::last_write_time(StoreImage("jpg"));
        WriteBytes(StoreImage("bmp"), c.newerStoreBmp);
        fs::last_write_time(StoreImage("bmp"), jpegTime + std::chrono::minutes(1));
    }

    r = Session("PC2", "reg query \"USER_KEY\\Control Panel\\Desktop\" WallPaper\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string local = "C:\\Users\\bob\\AppData\\Roaming\\Varnel\\Kavelin\\KAV_Wallpaper.jpg";
    EXPECT_TRUE(Contains(r.out, "WallPaper    REG_SZ    " + local + "\n")) << r.out;
    const long colour = RightColour(HostFile(Drive("PC2") / "Users" / "bob" / "AppData" / "Roaming" /
                                             "Varnel" / "Kavelin" / "KAV_Wallpaper.jpg"));
    EXPECT_TRUE(Near(colour, c.arrives)) << std::hex << colour << " for " << c.arrives << "\n" << r.out;
    EXPECT_EQ(fs::last_write_time(StoreImage("jpg")), fs::last_write_time(StoreImage("bmp"))) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, CrossMachineWallpaperTest,
    ::testing::Values(WallpaperCase{"Jpeg", "sea.jpg", SolidJpeg(32, 16, kSea), {}, kSea},
                      WallpaperCase{"Png", "sun.png", SolidPng(32, 16, kSun), {}, kSun},
                      // The store's BMP, with a palette of two colours, is newer: PC2 converts it.
                      WallpaperCase{"NewerIndexedBmp", "sea.jpg", SolidJpeg(32, 16, kSea),
                                    IndexedBmp(64, 16, kGreen, kRed), kRed}),
    [](const ::testing::TestParamInfo<WallpaperCase>& info) { return std::string(info.param.name); });

}  // namespace
