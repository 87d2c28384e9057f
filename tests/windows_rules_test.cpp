#include "windows_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

struct Form {
  // Becomes the last part of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  std::wstring path;
  bool on_a_disk;
};

class PathForm : public ::testing::TestWithParam<Form> {};

TEST_P(PathForm, OnlyDiskFormsMayBeOpened) {
  EXPECT_EQ(may_be_on_a_disk(GetParam().path), GetParam().on_a_disk);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathForm,
    ::testing::Values(
        Form{"drive", L"C:\\data\\korvane.csk", true}, Form{"relative", L"data\\korvane.csk", true},
        Form{"drive_relative", L"C:korvane.csk", true},
        Form{"root_relative", L"\\korvane.csk", true},
        Form{"share", L"\\\\server\\share\\korvane.csk", true},
        Form{"device_drive", L"\\\\.\\C:\\data\\korvane.csk", true},
        Form{"long_drive", L"\\\\?\\C:\\data\\korvane.csk", true},
        Form{"long_share", L"\\\\?\\UNC\\server\\share\\korvane.csk", true},
        Form{"volume", L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\korvane.csk", true},
        Form{"pipe", L"\\\\.\\pipe\\x\\korvane.csk", false},
        Form{"pipe_long_form", L"\\\\?\\pipe\\x\\korvane.csk", false},
        Form{"pipe_forward_slashes", L"//./PIPE/x/korvane.csk", false},
        Form{"pipe_object_space", L"\\??\\pipe\\x\\korvane.csk", false},
        Form{"server_pipe", L"\\\\server\\pipe\\x\\korvane.csk", false},
        Form{"server_pipe_long_form", L"\\\\?\\UNC\\server\\PiPe\\x\\korvane.csk", false},
        Form{"mailslot", L"\\\\.\\mailslot\\x\\korvane.csk", false},
        Form{"any_servers_mailslot", L"\\\\*\\mailslot\\x\\korvane.csk", false},
        Form{"serial_port", L"\\\\.\\COM1\\korvane.csk", false},
        Form{"whole_volume", L"\\\\.\\C:", false},
        Form{"physical_drive", L"\\\\.\\PhysicalDrive0\\korvane.csk", false},
        Form{"global_root", L"\\\\?\\GLOBALROOT\\Device\\Null\\korvane.csk", false},
        Form{"server_alone", L"\\\\korvane.csk", false},
        Form{"device_drive_stepping_out", L"\\\\.\\C:\\..\\pipe\\x\\korvane.csk", false},
        Form{"device_unc_stepping_out", L"//./UNC/server/share/../../../pipe/x/korvane.csk", false},
        Form{"forward_long_form_stepping_out", L"//?/C:/../pipe/x/korvane.csk", false},
        Form{"share_stepping_up", L"\\\\server\\share\\app\\..\\korvane.csk", true},
        Form{"server_step_as_share", L"\\\\server\\..\\pipe\\x\\korvane.csk", false},
        Form{"server_pipe_trailing_dot", L"\\\\server\\pipe.\\x\\korvane.csk", false},
        Form{"server_ipc_share", L"\\\\server\\IPC$\\x\\korvane.csk", false},
        Form{"server_ipc_share_trailing_dot", L"\\\\server\\ipc$.\\x", false},
        Form{"long_server_ipc_share", L"\\\\?\\UNC\\server\\Ipc$\\x\\korvane.csk", false},
        Form{"server_admin_drive_share", L"\\\\server\\C$\\data\\korvane.csk", true},
        Form{"long_server_mailslot_space", L"\\\\?\\UNC\\server\\mailslot \\x", false},
        Form{"long_drive_dots_literal", L"\\\\?\\C:\\data\\..\\korvane.csk", true},
        Form{"drive_stepping_up", L"C:\\..\\..\\data\\korvane.csk", true},
        Form{"relative_stepping_up", L"..\\data\\korvane.csk", true}),
    [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

struct Relative {
  const char* name;
  std::wstring current, path;
  bool on_a_disk;
};

class RelativeForm : public ::testing::TestWithParam<Relative> {};

// A relative path is what the system makes of it on the current folder.
TEST_P(RelativeForm, JudgedWhereTheCurrentFolderTakesIt) {
  EXPECT_EQ(may_be_on_a_disk(against_current(GetParam().current, GetParam().path)),
            GetParam().on_a_disk);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RelativeForm,
    ::testing::Values(Relative{"on_a_drive", L"C:\\x", L"..\\..\\pipe\\p", true},
                      Relative{"on_a_device_drive", L"\\\\.\\C:\\x", L"d\\korvane.csk", true},
                      Relative{"stepping_out_of_a_device_drive", L"\\\\.\\C:\\x",
                               L"..\\..\\pipe\\p", false},
                      Relative{"stepping_out_with_a_trailing_separator", L"\\\\.\\C:\\x\\",
                               L"..\\..\\pipe\\p", false},
                      Relative{"root_relative_stepping_out_of_a_device_drive", L"\\\\.\\C:\\x",
                               L"\\..\\pipe\\p", false},
                      Relative{"root_relative_on_a_drive", L"C:\\x", L"\\data", true},
                      Relative{"on_a_share", L"\\\\server\\share\\x", L"..\\..\\pipe\\p", true},
                      Relative{"on_a_long_form_drive", L"\\\\?\\C:\\x", L"..\\d", true},
                      Relative{"on_a_pipe", L"\\\\.\\pipe", L"x", false},
                      Relative{"absolute_pipe_on_a_drive", L"C:\\x", L"\\\\.\\pipe\\x", false},
                      Relative{"absolute_drive_on_a_device", L"\\\\.\\pipe", L"D:\\data", true},
                      Relative{"drive_relative_on_a_device", L"\\\\.\\pipe", L"D:data", true}),
    [](const ::testing::TestParamInfo<Relative>& info) { return std::string(info.param.name); });

TEST(Separator, DoubledOnlyWhereThatNamesSomethingElse) {
  // A lone separator is the root, and a second one would turn it into the start of a server name.
  // Two separators already, or one after other text, do not change meaning this way.
  EXPECT_TRUE(doubling_changes("\\"));
  EXPECT_TRUE(doubling_changes("/"));
  for (const char* folder : {"C:\\", "C:\\data\\", "\\\\server\\share\\", "\\\\", "C:", "", "d/"})
    EXPECT_FALSE(doubling_changes(folder)) << folder;
}

TEST(AbsentErrors, NotThereIsToldFromFailed) {
  using namespace windows_error;
  // Refused access and malformed names count as absent here too, along with the plain not-found
  // codes.
  for (unsigned long error :
       {FILE_NOT_FOUND, PATH_NOT_FOUND, INVALID_DRIVE, NOT_READY, BAD_NETPATH, BAD_NET_NAME,
        ACCESS_DENIED, INVALID_NAME, BAD_PATHNAME, FILENAME_EXCED_RANGE, DIRECTORY})
    EXPECT_TRUE(means_absent(error)) << error;
  // These say nothing about whether the file exists, so they must not pass for absence; zero is
  // among them. The ul suffixes keep the braced list to one element type, which its deduction
  // needs.
  for (unsigned long error : {SHARING_VIOLATION, LOCK_VIOLATION, NETNAME_DELETED, IO_DEVICE,
                              DISK_FULL, INVALID_PARAMETER, 0ul, 8ul, 1450ul})
    EXPECT_FALSE(means_absent(error)) << error;
}

TEST(Identity, TextFromItsBytesMostSignificantFirst) {
  // The last byte is the most significant: 01 02 00 00 00 00 00 80 reads back as 8000000000000201.
  // The volume comes first, padded to 16 digits.
  const unsigned char index[8] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(identity_text(make_file_id(0x1234abcdull, index, 8)),
            "000000001234abcd-8000000000000201");
  unsigned char id[16] = {};
  id[15] = 0xfe;
  EXPECT_EQ(identity_text(make_file_id(1, id, 16)),
            "0000000000000001-fe000000000000000000000000000000");
}

TEST(Identity, AllZeroOrAllOnesIsNone) {
  unsigned char zero[16] = {}, ones[16], almost[16];
  std::memset(ones, 0xFF, sizeof ones);
  std::memset(almost, 0xFF, sizeof almost);
  almost[15] = 0xFE;
  for (size_t size : {8u, 16u}) {
    for (const unsigned char* bytes : {zero, ones}) {
      EXPECT_EQ(make_file_id(0x1234ull, bytes, size), NO_FILE_ID) << size;
      // Two files without one are two files, whatever their volume.
      EXPECT_FALSE(one_file(make_file_id(7, bytes, size), make_file_id(7, bytes, size))) << size;
    }
  }
  EXPECT_TRUE(one_file(make_file_id(7, almost, 16), make_file_id(7, almost, 16)));
  EXPECT_EQ(identity_text(NO_FILE_ID), "");
}

struct IdentityPair {
  const char* name;
  file_id a, b;
  bool one;
};

// Found by argument-dependent lookup, so it must stay in the namespace of IdentityPair; without it
// googletest would print a failing row as raw bytes.
void PrintTo(const IdentityPair& pair, std::ostream* out) { *out << pair.name; }

// Sets the first and last of the size bytes passed on, so size must be 1 to 16; zero would index
// outside the array.
file_id id_of(unsigned long long volume, unsigned char low, unsigned char high, size_t size) {
  unsigned char bytes[16] = {};
  bytes[0] = low;
  bytes[size - 1] = high;
  return make_file_id(volume, bytes, size);
}

class IdentityCompared : public ::testing::TestWithParam<IdentityPair> {};

// A row with no identity on both sides would not fit here, since == and one_file answer
// differently for it.
TEST_P(IdentityCompared, OneFileOnlyWhenAllOfItIsEqual) {
  const IdentityPair& pair = GetParam();
  EXPECT_EQ(pair.a == pair.b, pair.one);
  EXPECT_EQ(pair.a != pair.b, !pair.one);
  EXPECT_EQ(one_file(pair.a, pair.b), pair.one);
  EXPECT_EQ(one_file(pair.b, pair.a), pair.one);
}

// In index_beside_id the high byte is 0, so both ids are 01 followed by zeros and only their
// length, 8 or 16, tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Identities, IdentityCompared,
    ::testing::Values(IdentityPair{"same_id", id_of(7, 1, 2, 16), id_of(7, 1, 2, 16), true},
                      IdentityPair{"same_index", id_of(7, 1, 2, 8), id_of(7, 1, 2, 8), true},
                      IdentityPair{"other_volume", id_of(7, 1, 2, 16), id_of(8, 1, 2, 16), false},
                      IdentityPair{"other_low_byte", id_of(7, 1, 2, 16), id_of(7, 3, 2, 16), false},
                      IdentityPair{"other_high_byte", id_of(7, 1, 2, 16), id_of(7, 1, 4, 16),
                                   false},
                      IdentityPair{"index_beside_id", id_of(7, 1, 0, 8), id_of(7, 1, 0, 16), false},
                      IdentityPair{"none_beside_one", NO_FILE_ID, id_of(7, 1, 2, 16), false}),
    [](const ::testing::TestParamInfo<IdentityPair>& info) {
      return std::string(info.param.name);
    });

TEST(PathKey, StableAndApartForOtherFolders) {
  std::string one = path_key(L"\\\\?\\UNC\\SERVER\\SHARE\\DATA");
  EXPECT_EQ(one, path_key(L"\\\\?\\UNC\\SERVER\\SHARE\\DATA"));
  EXPECT_NE(one, path_key(L"\\\\?\\UNC\\SERVER\\SHARE\\DATB"));
  // 0x100 and 1 hold the same byte values in different positions, so a key that merely summed
  // bytes would confuse them.
  EXPECT_NE(path_key(std::wstring(1, wchar_t(0x100))), path_key(std::wstring(1, wchar_t(1))));
  EXPECT_EQ(one.size(), 5u + 16u);
  EXPECT_EQ(one.find('\\'), std::string::npos);
}

}  // namespace
