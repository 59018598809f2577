// The freqplat module, loaded from its module file: its one decision over
// the device tree, the device it creates, and the node references it takes.
#include <gtest/gtest.h>

#include "tests/unit/modules_common/kernel_fixture.h"

namespace {

using module_test::joined;
using module_test::KernelTest;
using module_test::log_text;
using module_test::module_path;

// Machines that get the device whether or not processor 0 has operating points. An entry added to
// or dropped from the module's list must be changed here too, as the list test takes its names
// from this array.
const std::vector<std::string> kAllowList = {
    "allwinner,sun4i-a10", "allwinner,sun5i-a10s", "allwinner,sun5i-a13", "allwinner,sun5i-r8",
    "allwinner,sun6i-a31", "allwinner,sun6i-a31s", "allwinner,sun7i-a20", "allwinner,sun8i-a23",
    "allwinner,sun8i-a83t", "allwinner,sun8i-h3", "apm,xgene-shadowcat", "arm,integrator-ap",
    "arm,integrator-cp", "hisilicon,hi3660", "fsl,imx27", "fsl,imx51", "fsl,imx53",
    "marvell,berlin", "marvell,pxa250", "marvell,pxa270", "samsung,exynos3250",
    "samsung,exynos4210", "samsung,exynos5250", "samsung,exynos5800", "renesas,emev2",
    "renesas,r7s72100", "renesas,r8a73a4", "renesas,r8a7740", "renesas,r8a7742",
    "renesas,r8a7743", "renesas,r8a7744", "renesas,r8a7745", "renesas,r8a7778",
    "renesas,r8a7779", "renesas,r8a7790", "renesas,r8a7791", "renesas,r8a7792",
    "renesas,r8a7793", "renesas,r8a7794", "renesas,sh73a0", "rockchip,rk2928", "rockchip,rk3036",
    "rockchip,rk3066a", "rockchip,rk3066b", "rockchip,rk3188", "rockchip,rk3228",
    "rockchip,rk3288", "rockchip,rk3328", "rockchip,rk3366", "rockchip,rk3368", "rockchip,rk3399",
    "st-ericsson,u8500", "st-ericsson,u8540", "st-ericsson,u9500", "st-ericsson,u9540",
    "starfive,jh7110", "ti,omap2", "ti,omap4", "ti,omap5", "xlnx,zynq-7000", "xlnx,zynqmp"};

// Machines that get no device even when processor 0 has operating points. A name on both lists
// would count as allowed.
const std::vector<std::string> kBlockList = {
    "allwinner,sun50i-h6", "allwinner,sun50i-h616", "allwinner,sun50i-h618",
    "allwinner,sun50i-h700", "apple,arm-platform", "arm,vexpress", "calxeda,highbank",
    "calxeda,ecx-2000", "fsl,imx7ulp", "fsl,imx7d", "fsl,imx7s", "fsl,imx8mq", "fsl,imx8mm",
    "fsl,imx8mn", "fsl,imx8mp", "marvell,armadaxp", "mediatek,mt2701", "mediatek,mt2712",
    "mediatek,mt7622", "mediatek,mt7623", "mediatek,mt8167", "mediatek,mt817x", "mediatek,mt8173",
    "mediatek,mt8176", "mediatek,mt8183", "mediatek,mt8186", "mediatek,mt8365", "mediatek,mt8516",
    "nvidia,tegra20", "nvidia,tegra30", "nvidia,tegra124", "nvidia,tegra210", "nvidia,tegra234",
    "qcom,apq8096", "qcom,msm8909", "qcom,msm8996", "qcom,msm8998", "qcom,qcm2290",
    "qcom,qcm6490", "qcom,qcs404", "qcom,qdu1000", "qcom,sa8155p", "qcom,sa8540p",
    "qcom,sa8775p", "qcom,sc7180", "qcom,sc7280", "qcom,sc8180x", "qcom,sc8280xp", "qcom,sdm670",
    "qcom,sdm845", "qcom,sdx75", "qcom,sm6115", "qcom,sm6350", "qcom,sm6375", "qcom,sm7225",
    "qcom,sm8150", "qcom,sm8250", "qcom,sm8350", "qcom,sm8450", "qcom,sm8550", "st,stih407",
    "st,stih410", "st,stih418", "ti,am33xx", "ti,am43", "ti,dra7", "ti,omap3", "ti,am625",
    "ti,am62a7", "ti,am62p5", "qcom,ipq5332", "qcom,ipq6018", "qcom,ipq8064", "qcom,ipq8074",
    "qcom,ipq9574", "qcom,apq8064", "qcom,msm8974", "qcom,msm8960"};

// The machine's device tree, as far as the decision reads it.
struct Machine {
  // The defaults describe a tree with two plain processors and no compatible property, a machine
  // that gets no device. Test cases name only the fields in which they differ.
  bool root = true;
  // When empty, the root gets no compatible property at all, rather than an empty one.
  std::vector<std::string> compatible;
  bool cpus = true;         // a /cpus node
  bool cpu0 = true;         // processor 0's node under it
  bool cpu0_opp = false;    // ... with "operating-points-v2"
  bool cpu1_opp = false;    // a processor 1 node with it
};

// Returns every node it creates so that the caller can check their reference counts. With no root
// it creates nothing, and with no /cpus node it stops early, so the processor flags then have no
// effect.
std::vector<device_node*> build(const Machine& m) {
  std::vector<device_node*> nodes;
  if (!m.root) return nodes;
  device_node* root = kernel::of::make_root();
  nodes.push_back(root);
  if (!m.compatible.empty()) kernel::of::set_strings(root, "compatible", m.compatible);
  if (!m.cpus) return nodes;
  device_node* cpus = kernel::of::add_node(root, "cpus");
  nodes.push_back(cpus);
  auto cpu = [&](unsigned reg, bool opp) {
    device_node* c = kernel::of::add_node(cpus, "cpu@" + std::to_string(reg));
    kernel::of::set_strings(c, "device_type", {"cpu"});
    kernel::of::set_cells(c, "reg", {reg});
    // No table node is built for the value 1 to refer to, so the decision can rest only on the
    // property being there.
    if (opp) kernel::of::set_cells(c, "operating-points-v2", {1});
    nodes.push_back(c);
  };
  if (m.cpu0) cpu(0, m.cpu0_opp);
  // Processor 1 is present whenever /cpus is, so a case without processor 0 still has a processor
  // for the module to pick by mistake.
  cpu(1, m.cpu1_opp);
  return nodes;
}

// The two device outcomes differ in the platform data: either the 40-byte record checked below or
// none.
enum class Expect { kDeviceWithData, kDeviceWithoutData, kNoDevice };

// Loads the module on a fresh kernel with this machine and checks the
// outcome; every node reference taken must have been given back.
void expect_decision(const Machine& m, Expect want) {
  // The module refuses to be unloaded once it has loaded, so a reset is what lets many decisions
  // run within one test. It must precede build, which sets up the tree of the new kernel.
  kernel::reset();
  std::vector<device_node*> nodes = build(m);
  int r = kernel::load_module_file(module_path("freqplat"));
  // Checked before the outcomes part, so the references must be balanced on the refused path as
  // well as on the successful one.
  for (device_node* n : nodes) EXPECT_EQ(kernel::of::refcount(n), 0) << n->full_name;
  std::vector<std::string> problems = kernel::problems();
  EXPECT_TRUE(problems.empty()) << joined(problems) << log_text();
  std::vector<platform_device*> devices = kernel::platform::devices();
  if (want == Expect::kNoDevice) {
    // The module's refusal is its load result: -ENODEV fails the load, so the module does not stay
    // behind.
    EXPECT_EQ(r, -ENODEV) << log_text();
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(kernel::find_module("freqplat"), nullptr);
    return;
  }
  ASSERT_EQ(r, 0) << log_text();
  ASSERT_EQ(devices.size(), 1u);
  platform_device* pdev = devices[0];
  EXPECT_STREQ(pdev->name, "cpufreq-dt");
  EXPECT_EQ(pdev->id, PLATFORM_DEVID_NONE);
  std::vector<u8> data = kernel::platform::platform_data(pdev);
  if (want == Expect::kDeviceWithData) {
    // The data must be 40 bytes long with 1 in the first byte and 0 in the rest. Comparing whole
    // vectors checks the length as well as the bytes.
    std::vector<u8> record(40, 0);
    record[0] = 1;
    EXPECT_EQ(data, record);
    EXPECT_NE(pdev->dev.platform_data, nullptr);
  } else {
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(pdev->dev.platform_data, nullptr);
  }
}

TEST_F(KernelTest, FreqplatDecisionOverTheDeviceTree) {
  const auto with = Expect::kDeviceWithData, without = Expect::kDeviceWithoutData,
             none = Expect::kNoDevice;
  // The rows follow the order of the decision: the allow-list first, then the block-list, then
  // processor 0's operating points. For {"ti,omap3", "ti,omap4"} the first name is block-listed
  // and the second allowed, and the device is still created, so the position of a name within
  // compatible does not matter.
  struct {
    const char* what;
    Machine machine;
    Expect want;
  } cases[] = {
      {"allow-listed with data", {.compatible = {"rockchip,rk3399"}}, with},
      {"allow-listed, processor 0 with operating points", {.compatible = {"ti,omap4"}, .cpu0_opp = true}, without},
      {"allow-listed without processor nodes", {.compatible = {"fsl,imx27"}, .cpus = false}, without},
      {"allow-listed in a later compatible", {.compatible = {"vendor,board", "rockchip,rk3399"}}, with},
      {"on both lists: the allow-list wins", {.compatible = {"ti,omap3", "ti,omap4"}}, without},
      {"block-listed with operating points", {.compatible = {"qcom,sm8550"}, .cpu0_opp = true}, none},
      {"block-listed in a later compatible", {.compatible = {"vendor,board", "arm,vexpress"}, .cpu0_opp = true}, none},
      {"block-listed without operating points", {.compatible = {"nvidia,tegra20"}}, none},
      {"neither, operating points", {.compatible = {"vendor,board"}, .cpu0_opp = true}, without},
      {"neither, no compatible, operating points", {.cpu0_opp = true}, without},
      {"neither, no operating points", {.compatible = {"vendor,board"}}, none},
      {"neither, only processor 1 has operating points", {.compatible = {"vendor,board"}, .cpu0 = false, .cpu1_opp = true}, none},
      {"neither, processor 0 without them, 1 with", {.compatible = {"vendor,board"}, .cpu1_opp = true}, none},
      {"neither, no processor nodes", {.compatible = {"vendor,board"}, .cpus = false}, none},
      {"a near miss of an allow-listed name", {.compatible = {"rockchip,rk339"}}, none},
      {"no device tree", {.root = false}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_decision(c.machine, c.want);
  }
}

// Every entry of both lists, as the machine's only compatible.
TEST_F(KernelTest, FreqplatListsHoldExactlyTheirMachines) {
  // Without processor nodes an unlisted machine gets no device, so a device here can come only
  // from the allow-list. A name absent from the module's list would fail its round.
  for (const std::string& name : kAllowList) {
    SCOPED_TRACE(name);
    expect_decision({.compatible = {name}, .cpus = false},
                    name == "rockchip,rk3399" ? Expect::kDeviceWithData : Expect::kDeviceWithoutData);
  }
  for (const std::string& name : kBlockList) {
    SCOPED_TRACE(name);
    // The setup is the reverse of the loop above: with operating points on processor 0 an unlisted
    // machine would get a device, so its absence proves the name is on the block-list.
    expect_decision({.compatible = {name}, .cpu0_opp = true}, Expect::kNoDevice);
  }
}

// The module has no exit function, so the unload is refused with -EBUSY. A second load is refused
// with -EEXIST and must not create a second device.
TEST_F(KernelTest, FreqplatCannotBeUnloadedAndItsDeviceStays) {
  build({.compatible = {"vendor,board"}, .cpu0_opp = true});
  ASSERT_EQ(kernel::load_module_file(module_path("freqplat")), 0) << log_text();
  EXPECT_EQ(kernel::unload_module("freqplat"), -EBUSY);
  EXPECT_NE(kernel::find_module("freqplat"), nullptr);
  EXPECT_NE(kernel::platform::find_device("cpufreq-dt"), nullptr);
  EXPECT_EQ(kernel::load_module_file(module_path("freqplat")), -EEXIST);
  EXPECT_EQ(kernel::platform::devices().size(), 1u);
}

// Uses a machine that would get a device with data, so the load reaches the registration. Its
// error must become the load result unchanged, and the reference on the root must be given back on
// this path too.
TEST_F(KernelTest, FreqplatRegistrationFailureFailsTheLoad) {
  build({.compatible = {"rockchip,rk3399"}});
  kernel::inject_failure("platform_device_register_full", 1, -ENOMEM);
  EXPECT_EQ(kernel::load_module_file(module_path("freqplat")), -ENOMEM);
  EXPECT_EQ(kernel::find_module("freqplat"), nullptr);
  EXPECT_TRUE(kernel::platform::devices().empty());
  EXPECT_EQ(kernel::of::refcount(kernel::of::root()), 0);
}

}  // namespace
