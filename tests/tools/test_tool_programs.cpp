// mailterm-zmodem's two programs as built: both position-independent
// executables, so that the kernel loads each at a random address (the host
// path's program is linked statically, which must not cost that), and the
// emulated path's program lies beside the tool, where --emulated looks.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Program {
    const char* words;
    const char* file;
};

const Program programs[] = {
    {"the_host_path_s_program", "mailterm-zmodem"},
    {"the_emulated_path_s_program", "mailterm-zmodem-emulated"},
};

class ToolProgram : public ::testing::TestWithParam<Program> {};

TEST_P(ToolProgram, IsAPositionIndependentExecutableBesideTheOther) {
    fs::path path = fs::path(MAILTERM_BIN_DIR) / GetParam().file;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    Elf64_Ehdr header{};
    size_t got = std::fread(&header, 1, sizeof header, f);
    std::fclose(f);
    ASSERT_EQ(got, sizeof header) << path;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(header.e_ident), SELFMAG), std::string(ELFMAG)) << path;
    // ET_EXEC is loaded at the address it was linked for; ET_DYN wherever
    // the kernel puts it.
    EXPECT_EQ(header.e_type, ET_DYN) << path << " is not position-independent";
    EXPECT_NE(header.e_entry, 0u) << path << " has no entry point";
}

INSTANTIATE_TEST_SUITE_P(Built, ToolProgram, ::testing::ValuesIn(programs),
                         [](const ::testing::TestParamInfo<Program>& i) { return std::string(i.param.words); });

void PrintTo(const Program& p, std::ostream* os) { *os << p.words; }

}  // namespace
