# The image pipeline: kernel proper ELF -> payload_pack -> wrapper link ->
# image_build -> bootimage. Any kernel proper ELF linked with --emit-relocs
# can be given with -DBOOT_KERNEL_ELF=...; the default is the probe kernel.
set(BOOT_KERNEL_ELF "" CACHE FILEPATH "kernel proper ELF64 (default: the probe kernel)")
if(BOOT_KERNEL_ELF)
  set(kernel_elf ${BOOT_KERNEL_ELF})
  set(kernel_dep ${BOOT_KERNEL_ELF})
else()
  set(kernel_elf $<TARGET_FILE:probe_kernel>)
  set(kernel_dep probe_kernel)
endif()

set(IMG ${CMAKE_BINARY_DIR}/image)
file(MAKE_DIRECTORY ${IMG})
add_custom_command(
  OUTPUT ${IMG}/payload.bin ${IMG}/payload.S ${IMG}/payload_raw.bin
  COMMAND payload_pack --kernel ${kernel_elf} --out-payload ${IMG}/payload.bin
          --out-asm ${IMG}/payload.S --out-raw ${IMG}/payload_raw.bin
  DEPENDS payload_pack ${kernel_dep}
  COMMENT "packing the kernel proper")
set_source_files_properties(${IMG}/payload.S PROPERTIES GENERATED TRUE
  OBJECT_DEPENDS ${IMG}/payload.bin)

add_executable(bootimage_wrapper ${IMG}/payload.S $<TARGET_OBJECTS:boot_image_objects>
                                 $<TARGET_OBJECTS:lz4_freestanding>)
set_target_properties(bootimage_wrapper PROPERTIES OUTPUT_NAME wrapper.elf
  RUNTIME_OUTPUT_DIRECTORY ${IMG} LINK_DEPENDS ${BOOT_IMAGE_LD})
target_link_options(bootimage_wrapper PRIVATE
  -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-T,${BOOT_IMAGE_LD}
  -Wl,-z,noexecstack -Wl,-z,norelro -Wl,--no-warn-rwx-segments -Wl,--build-id=none -Wl,-Map,${IMG}/wrapper.map)
# The image runs at any address with no relocation directory: refuse any
# dynamic relocation or GOT entry the link left behind.
add_custom_command(TARGET bootimage_wrapper POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:bootimage_wrapper>
          -P ${CMAKE_SOURCE_DIR}/cmake/check_no_dynrel.cmake)

set(setup_args)
set(setup_dep)
if(TARGET setup_elf)
  set(setup_args --setup $<TARGET_FILE:setup_elf>)
  set(setup_dep setup_elf)
endif()
add_custom_command(
  OUTPUT ${IMG}/bootimage
  COMMAND image_build --wrapper $<TARGET_FILE:bootimage_wrapper> ${setup_args}
          --out ${IMG}/bootimage
  DEPENDS image_build bootimage_wrapper ${setup_dep}
  COMMENT "building bootimage")
add_custom_target(bootimage ALL DEPENDS ${IMG}/bootimage)
set(BOOTIMAGE_FILE ${IMG}/bootimage CACHE INTERNAL "")
