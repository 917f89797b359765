/*
 * Tests MachineSystemInfo with every file source redirected into a temporary directory and with
 * the machine and kernel release fixed, so results do not depend on the host. They cover the
 * derived UUID's stability and format, its failure classes, os-release precedence and fallbacks,
 * and bad system information reporting ErrInvalidMacSystemInfo. The last test reads the real host.
 */
#include "internal/platform/linux/machine_system_info.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

const base::Context kCtx = base::Context::Background();

class MachineSystemInfoTest : public ::testing::Test {
 protected:
  // Both os-release paths point into the scratch directory, but neither file is written, so each
  // test decides which one exists.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-machine");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    sources_.machine_id = dir_ + "/machine-id";
    sources_.os_release = {dir_ + "/etc-os-release", dir_ + "/lib-os-release"};
    sources_.dmi_product_name = dir_ + "/product_name";
    sources_.machine = "x86_64";
    sources_.kernel_release = "6.1.0-18-amd64";
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }
  void Write(const std::string& path, std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text));
  }

  std::string dir_;
  MachineSources sources_;
};

// The same machine-id gives the same UUID, the UUID is not the machine-id reformatted, and
// changing one hex digit changes the result.
TEST_F(MachineSystemInfoTest, HardwareUUIDIsStableAndHidesTheMachineId) {
  Write(sources_.machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  MachineSystemInfo info(sources_);
  auto first = info.ReadHardwareUUID(kCtx);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, *ValidateHardwareUUID(*first));  // upper-case 8-4-4-4-12
  // Index 14 is the first digit of the third group, the version nibble set to 4.
  EXPECT_EQ((*first)[14], '4');
  EXPECT_EQ(*first, *info.ReadHardwareUUID(kCtx));
  // The machine-id itself, written in upper-case 8-4-4-4-12 form, must not come back.
  EXPECT_NE(*first, "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");

  Write(sources_.machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda5\n");
  EXPECT_NE(*first, *info.ReadHardwareUUID(kCtx));
}

TEST_F(MachineSystemInfoTest, HardwareUUIDFailures) {
  MachineSystemInfo info(sources_);
  // No file has been written yet, so the open error must survive as not-exist.
  auto missing = info.ReadHardwareUUID(kCtx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  // An empty file and "uninitialized" mean no identifier yet; 31 digits or a non-hex digit mean a
  // malformed one.
  const std::pair<std::string, base::Error> cases[] = {
      {"", ErrHardwareUUIDNotFound},
      {"uninitialized\n", ErrHardwareUUIDNotFound},
      {"3d1219c7c4c5404aaa1f6d2a48adfda", ErrInvalidMacHardwareUUID},
      {"3d1219c7c4c5404aaa1f6d2a48adfdzz", ErrInvalidMacHardwareUUID},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    Write(sources_.machine_id, content);
    auto got = info.ReadHardwareUUID(kCtx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), want)) << got.error().Text();
  }
}

TEST_F(MachineSystemInfoTest, SystemInformation) {
  // Only the second os-release path exists, so the fallback is read. With no BUILD_ID the fixed
  // kernel release is used, and with no product file the model is "unknown".
  Write(sources_.os_release[1], "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  MachineSystemInfo info(sources_);
  auto got = info.ReadSystemInfo(kCtx);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (MacSystemInfo{"linux", "12", "6.1.0-18-amd64", "amd64", "unknown"}));

  // Now the first path exists and wins. Single quotes are stripped, BUILD_ID replaces the kernel
  // release, and the comment line is skipped.
  Write(sources_.os_release[0], "VERSION_ID='40'\nBUILD_ID=\"2024-05-01\"\n# c\n");
  Write(sources_.dmi_product_name, "ThinkPad X1 Carbon\n");
  sources_.machine = "aarch64";
  got = MachineSystemInfo(sources_).ReadSystemInfo(kCtx);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (MacSystemInfo{"linux", "40", "2024-05-01", "arm64", "ThinkPad X1 Carbon"}));
}

TEST_F(MachineSystemInfoTest, SystemInformationFailuresAreAllTheSame) {
  struct Case {
    std::string name;
    std::string os_release;
    std::string product;
    std::string machine;
  };
  // The lengths 65 and 33 are one past the limits the tests expect: 64 for version and model, and
  // 32 for architecture.
  const Case cases[] = {
      {"no os-release", "", "", "x86_64"},
      {"no version", "NAME=x\n", "", "x86_64"},
      {"long version", "VERSION_ID=" + std::string(65, '1') + "\n", "", "x86_64"},
      {"long model", "VERSION_ID=1\n", std::string(65, 'm'), "x86_64"},
      {"long architecture", "VERSION_ID=1\n", "", std::string(33, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no first os-release and no product file. The second os-release is
    // never written in this test, so the "no os-release" case has none at all.
    ASSERT_TRUE(base::RemoveAll(sources_.os_release[0]));
    ASSERT_TRUE(base::RemoveAll(sources_.dmi_product_name));
    if (!c.os_release.empty()) Write(sources_.os_release[0], c.os_release);
    if (!c.product.empty()) Write(sources_.dmi_product_name, c.product);
    sources_.machine = c.machine;
    auto got = MachineSystemInfo(sources_).ReadSystemInfo(kCtx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidMacSystemInfo));
  }
  // A context cancelled before the call fails the same way.
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  EXPECT_TRUE(base::Is(MachineSystemInfo(sources_).ReadSystemInfo(ctx).error(),
                       ErrInvalidMacSystemInfo));
}

// The host's system information must be readable. The UUID is checked only when the host has a
// usable machine-id.
TEST(MachineSystemInfoHostTest, ReadsThisMachine) {
  MachineSystemInfo info;
  auto system = info.ReadSystemInfo(kCtx);
  ASSERT_TRUE(system) << system.error().Text();
  EXPECT_EQ(system->OperatingSystem, "linux");
  if (auto uuid = info.ReadHardwareUUID(kCtx); uuid) {
    EXPECT_EQ(uuid->size(), 36u);
  }
}

}  // namespace
}  // namespace parvel::platform::linux_os
