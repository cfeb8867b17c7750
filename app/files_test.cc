#include "app/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/io_result.h"

namespace notesum {
namespace {

TEST(InputFileTest, AnInputThatIsNotOpenHoldsNoDescriptor) {
  // The program's clean-up closes an input that never opened: it must not
  // take descriptor 0, standard input or whatever file was parked there,
  // for its own. Descriptor 0 is a file here, so that closing it would show.
  char path[] = "/tmp/notesum-input-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(dup2(file, STDIN_FILENO), STDIN_FILENO);
  {
    const InputFile never_opened;
    EXPECT_FALSE(never_opened.IsOpen());
    EXPECT_EQ(never_opened.Descriptor(), -1);
    EXPECT_FALSE(never_opened.IsRegular());
  }
  {
    const std::string missing = std::string(path) + "-missing";
    InputFile failed;
    failed.Open(missing.c_str());
    EXPECT_EQ(TakeIoResult(), kIoFileNotFound);
    EXPECT_FALSE(failed.IsOpen());
    EXPECT_EQ(failed.Descriptor(), -1);
    failed.Close();
    EXPECT_EQ(PendingIoResult(), 0) << "closing what never opened is no failure";
  }
  {
    InputFile folder;
    folder.Open("/tmp");
    EXPECT_EQ(TakeIoResult(), kIoAccessDenied);
    EXPECT_FALSE(folder.IsOpen());
    EXPECT_EQ(folder.Descriptor(), -1);
  }
  EXPECT_GE(fcntl(STDIN_FILENO, F_GETFD), 0) << "descriptor 0 was closed";
  ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  close(saved_stdin);
  close(file);
  unlink(path);
}

TEST(InputFileTest, WhatTheOpenFileWasGoesWithItsClose) {
  // The shared loop asks whether the input is a regular file before it reads
  // it at offsets of its own; a closed one is none, whatever it was.
  char path[] = "/tmp/notesum-input-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "1\n1/4\n", 6), 6);
  close(file);
  InputFile input;
  input.Open(path);
  ASSERT_TRUE(input.IsOpen());
  EXPECT_GE(input.Descriptor(), 0);
  EXPECT_TRUE(input.IsRegular());
  EXPECT_EQ(input.SizeAtOpen(), 6);
  input.Close();
  EXPECT_EQ(PendingIoResult(), 0);
  EXPECT_FALSE(input.IsOpen());
  EXPECT_EQ(input.Descriptor(), -1);
  EXPECT_FALSE(input.IsRegular());
  unlink(path);
}

TEST(InputFileTest, AnInputOnDescriptorZeroIsOpenLikeAnyOther) {
  // With standard input closed, input.txt is opened as descriptor 0.
  char path[] = "/tmp/notesum-input-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  close(file);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  close(STDIN_FILENO);
  {
    InputFile input;
    input.Open(path);
    EXPECT_EQ(input.Descriptor(), 0);
    EXPECT_TRUE(input.IsOpen());
    EXPECT_TRUE(input.IsRegular());
    input.Close();
    EXPECT_EQ(PendingIoResult(), 0);
    EXPECT_FALSE(input.IsOpen());
  }
  ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  close(saved_stdin);
  unlink(path);
}

}  // namespace
}  // namespace notesum
