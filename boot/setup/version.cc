// The release text that loaders show; the header's version_text_offset
// points here.
extern "C" {
extern const char kernel_version[];
// Nothing in the setup reads it; its own section keeps the linker from dropping it.
__attribute__((section(".rodata.kernel_version"), used)) const char kernel_version[] = "6.10.10-quendo (bootimage) #1 Mon Jan  5 00:00:00 UTC 2026";
}
