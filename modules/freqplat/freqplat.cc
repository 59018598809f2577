// One-shot creator of the "cpufreq-dt" platform device: on machines whose
// device tree says the generic device-tree frequency-scaling driver should
// run the processors, it creates the device that driver binds to. Nothing
// stays behind but that device, so there is nothing to undo and no exit.
#include "modules/api/kapi.h"

extern "C" {

// Platform data of the frequency-scaling driver; only the flag is ours to set.
struct freq_dt_platform_data {
  // The one-byte flag sits at offset 0, and 7 bytes of padding follow it so that the pointers
  // start at offset 8.
  u8 governor_per_policy;
  // Left null by the initializer below, which names only the flag. The slots still count towards
  // the size handed over at registration.
  void* hooks[4];
};
// 1 byte, 7 of padding and four 8-byte pointers make 40. With 4-byte pointers the sum would be 4 +
// 16 = 20, so such a build stops here instead of passing on a block of another layout.
static_assert(sizeof(struct freq_dt_platform_data) == 40, "platform data size");

// Copied by the registration, so it is needed only while init runs.
static const struct freq_dt_platform_data freq_dt_pdata __initconst = {
    .governor_per_policy = 1,
};

// Machines that use the driver whatever their processor nodes say.
static const struct of_device_id allowlist[] __initconst = {
    {.compatible = "allwinner,sun4i-a10"},
    {.compatible = "allwinner,sun5i-a10s"},
    {.compatible = "allwinner,sun5i-a13"},
    {.compatible = "allwinner,sun5i-r8"},
    {.compatible = "allwinner,sun6i-a31"},
    {.compatible = "allwinner,sun6i-a31s"},
    {.compatible = "allwinner,sun7i-a20"},
    {.compatible = "allwinner,sun8i-a23"},
    {.compatible = "allwinner,sun8i-a83t"},
    {.compatible = "allwinner,sun8i-h3"},
    {.compatible = "apm,xgene-shadowcat"},
    {.compatible = "arm,integrator-ap"},
    {.compatible = "arm,integrator-cp"},
    {.compatible = "hisilicon,hi3660"},
    {.compatible = "fsl,imx27"},
    {.compatible = "fsl,imx51"},
    {.compatible = "fsl,imx53"},
    {.compatible = "marvell,berlin"},
    {.compatible = "marvell,pxa250"},
    {.compatible = "marvell,pxa270"},
    {.compatible = "samsung,exynos3250"},
    {.compatible = "samsung,exynos4210"},
    {.compatible = "samsung,exynos5250"},
    {.compatible = "samsung,exynos5800"},
    {.compatible = "renesas,emev2"},
    {.compatible = "renesas,r7s72100"},
    {.compatible = "renesas,r8a73a4"},
    {.compatible = "renesas,r8a7740"},
    {.compatible = "renesas,r8a7742"},
    {.compatible = "renesas,r8a7743"},
    {.compatible = "renesas,r8a7744"},
    {.compatible = "renesas,r8a7745"},
    {.compatible = "renesas,r8a7778"},
    {.compatible = "renesas,r8a7779"},
    {.compatible = "renesas,r8a7790"},
    {.compatible = "renesas,r8a7791"},
    {.compatible = "renesas,r8a7792"},
    {.compatible = "renesas,r8a7793"},
    {.compatible = "renesas,r8a7794"},
    {.compatible = "renesas,sh73a0"},
    {.compatible = "rockchip,rk2928"},
    {.compatible = "rockchip,rk3036"},
    {.compatible = "rockchip,rk3066a"},
    {.compatible = "rockchip,rk3066b"},
    {.compatible = "rockchip,rk3188"},
    {.compatible = "rockchip,rk3228"},
    {.compatible = "rockchip,rk3288"},
    {.compatible = "rockchip,rk3328"},
    {.compatible = "rockchip,rk3366"},
    {.compatible = "rockchip,rk3368"},
    {.compatible = "rockchip,rk3399", .data = &freq_dt_pdata},
    {.compatible = "st-ericsson,u8500"},
    {.compatible = "st-ericsson,u8540"},
    {.compatible = "st-ericsson,u9500"},
    {.compatible = "st-ericsson,u9540"},
    {.compatible = "starfive,jh7110"},
    {.compatible = "ti,omap2"},
    {.compatible = "ti,omap4"},
    {.compatible = "ti,omap5"},
    {.compatible = "xlnx,zynq-7000"},
    {.compatible = "xlnx,zynqmp"},
    {},
};

// Machines with operating points that another driver handles.
static const struct of_device_id blocklist[] __initconst = {
    {.compatible = "allwinner,sun50i-h6"},
    {.compatible = "allwinner,sun50i-h616"},
    {.compatible = "allwinner,sun50i-h618"},
    {.compatible = "allwinner,sun50i-h700"},
    {.compatible = "apple,arm-platform"},
    {.compatible = "arm,vexpress"},
    {.compatible = "calxeda,highbank"},
    {.compatible = "calxeda,ecx-2000"},
    {.compatible = "fsl,imx7ulp"},
    {.compatible = "fsl,imx7d"},
    {.compatible = "fsl,imx7s"},
    {.compatible = "fsl,imx8mq"},
    {.compatible = "fsl,imx8mm"},
    {.compatible = "fsl,imx8mn"},
    {.compatible = "fsl,imx8mp"},
    {.compatible = "marvell,armadaxp"},
    {.compatible = "mediatek,mt2701"},
    {.compatible = "mediatek,mt2712"},
    {.compatible = "mediatek,mt7622"},
    {.compatible = "mediatek,mt7623"},
    {.compatible = "mediatek,mt8167"},
    {.compatible = "mediatek,mt817x"},
    {.compatible = "mediatek,mt8173"},
    {.compatible = "mediatek,mt8176"},
    {.compatible = "mediatek,mt8183"},
    {.compatible = "mediatek,mt8186"},
    {.compatible = "mediatek,mt8365"},
    {.compatible = "mediatek,mt8516"},
    {.compatible = "nvidia,tegra20"},
    {.compatible = "nvidia,tegra30"},
    {.compatible = "nvidia,tegra124"},
    {.compatible = "nvidia,tegra210"},
    {.compatible = "nvidia,tegra234"},
    {.compatible = "qcom,apq8096"},
    {.compatible = "qcom,msm8909"},
    {.compatible = "qcom,msm8996"},
    {.compatible = "qcom,msm8998"},
    {.compatible = "qcom,qcm2290"},
    {.compatible = "qcom,qcm6490"},
    {.compatible = "qcom,qcs404"},
    {.compatible = "qcom,qdu1000"},
    {.compatible = "qcom,sa8155p"},
    {.compatible = "qcom,sa8540p"},
    {.compatible = "qcom,sa8775p"},
    {.compatible = "qcom,sc7180"},
    {.compatible = "qcom,sc7280"},
    {.compatible = "qcom,sc8180x"},
    {.compatible = "qcom,sc8280xp"},
    {.compatible = "qcom,sdm670"},
    {.compatible = "qcom,sdm845"},
    {.compatible = "qcom,sdx75"},
    {.compatible = "qcom,sm6115"},
    {.compatible = "qcom,sm6350"},
    {.compatible = "qcom,sm6375"},
    {.compatible = "qcom,sm7225"},
    {.compatible = "qcom,sm8150"},
    {.compatible = "qcom,sm8250"},
    {.compatible = "qcom,sm8350"},
    {.compatible = "qcom,sm8450"},
    {.compatible = "qcom,sm8550"},
    {.compatible = "st,stih407"},
    {.compatible = "st,stih410"},
    {.compatible = "st,stih418"},
    {.compatible = "ti,am33xx"},
    {.compatible = "ti,am43"},
    {.compatible = "ti,dra7"},
    {.compatible = "ti,omap3"},
    {.compatible = "ti,am625"},
    {.compatible = "ti,am62a7"},
    {.compatible = "ti,am62p5"},
    {.compatible = "qcom,ipq5332"},
    {.compatible = "qcom,ipq6018"},
    {.compatible = "qcom,ipq8064"},
    {.compatible = "qcom,ipq8074"},
    {.compatible = "qcom,ipq9574"},
    {.compatible = "qcom,apq8064"},
    {.compatible = "qcom,msm8974"},
    {.compatible = "qcom,msm8960"},
    {},
};

// Tells whether the first processor's node carries the property. Only its presence counts, not its
// contents, and no other processor is looked at. Being init code, it may be called only while the
// module initialises.
static bool __init cpu0_node_has_opp_v2_prop(void) {
  struct device_node* np = of_cpu_device_node_get(0);
  // Reduced to a bool while the node is still held, so no pointer into the node is used after the
  // reference is dropped.
  bool ret = of_find_property(np, "operating-points-v2", nullptr) != nullptr;

  // Balances the reference that the lookup of the processor node took.
  of_node_put(np);
  return ret;
}

// Decides from the root node's compatibles whether to create the device. Returns 0 once it is
// registered, -ENODEV when the machine does not qualify, or the registration's own error.
int __init freqplat_init(void) {
  struct device_node* np = of_find_node_by_path("/");
  const struct of_device_id* match;
  const void* data = nullptr;
  // Stays in force when the machine is turned down below; only the registration step overwrites
  // it.
  int ret = -ENODEV;

  // No reference was obtained, so this leaves directly and not through the label that drops one.
  if (!np) return -ENODEV;

  // The allowlist comes first and settles the matter: a machine found here is checked neither for
  // the property nor against the blocklist.
  match = of_match_node(allowlist, np);
  if (match) {
    // Null for each entry without .data. Of the entries above, only "rockchip,rk3399" supplies the
    // block with the flag set to 1.
    data = match->data;
    goto create_pdev;
  }

  // An unlisted machine needs the property and must also be absent from the blocklist. With the
  // property, "qcom,sdm845" still leaves with -ENODEV, while a machine in neither table falls
  // through and registers with null data.
  if (!cpu0_node_has_opp_v2_prop() || of_match_node(blocklist, np)) goto out_put_node;

// The braces matter: C++ forbids a goto that enters the scope of an initialised variable, and the
// jump to out_put_node would otherwise skip over info and pdev.
create_pdev: {
  // Zeroed first, so that every field not set below is passed as zero or null.
  struct platform_device_info info = {};
  info.name = "cpufreq-dt";
  // Without an instance number the device is called plain "cpufreq-dt", with no numeric suffix.
  info.id = PLATFORM_DEVID_NONE;
  info.data = data;
  // Set even when data is null, so the size alone does not show that platform data exists.
  info.size_data = sizeof(struct freq_dt_platform_data);
  struct platform_device* pdev = platform_device_register_full(&info);
  // Failure arrives as an error number encoded in the pointer, not as null: an encoded -ENOMEM
  // makes ret -12.
  ret = IS_ERR(pdev) ? (int)PTR_ERR(pdev) : 0;
}

// Success, failed registration and refusal all meet here, since each still holds the root node.
out_put_node:
  of_node_put(np);
  return ret;
}

}  // extern "C"

LICENSE_RECORD("GPL");

// A nonzero result from init makes the load fail, so on a machine that does not qualify the module
// does not stay loaded.
module_init(freqplat_init);
MODULE_RECORD_NO_EXIT("freqplat");
