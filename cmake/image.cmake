# The image pipeline: kernel proper ELF -> payload_pack -> wrapper link ->
# image_build -> bootimage. Any kernel proper ELF linked with --emit-relocs
# can be given with -DBOOT_KERNEL_ELF=...; the default is the probe kernel.
set(BOOT_KERNEL_ELF "" CACHE FILEPATH "kernel proper ELF64 (default: the probe kernel)")

set(setup_args)
set(setup_dep)
if(TARGET setup_elf)
  set(setup_args --setup $<TARGET_FILE:setup_elf>)
  set(setup_dep setup_elf)
endif()

# boot_image(target dir kernel_elf kernel_dep): dir/bootimage around the
# kernel, with dir/wrapper.elf, dir/wrapper.map and dir/payload_raw.bin
# beside it; the wrapper's target is <target>_wrapper.
function(boot_image target dir kernel_elf kernel_dep)
  file(MAKE_DIRECTORY ${dir})
  # Each step first removes the image it is about to replace: a refused
  # kernel, a failed link or a refused setup then leaves no image that looks
  # current (the tools themselves keep what they did not write).
  set(drop_image ${CMAKE_COMMAND} -E rm -f ${dir}/bootimage)
  add_custom_command(
    OUTPUT ${dir}/payload.bin ${dir}/payload.S ${dir}/payload_raw.bin
    COMMAND ${drop_image}
    COMMAND payload_pack --kernel ${kernel_elf} --out-payload ${dir}/payload.bin
            --out-asm ${dir}/payload.S --out-raw ${dir}/payload_raw.bin
    DEPENDS payload_pack ${kernel_dep}
    COMMENT "packing the kernel proper for ${target}")
  set_source_files_properties(${dir}/payload.S PROPERTIES GENERATED TRUE
    OBJECT_DEPENDS ${dir}/payload.bin)

  add_executable(${target}_wrapper ${dir}/payload.S $<TARGET_OBJECTS:boot_image_objects>
                                   $<TARGET_OBJECTS:lz4_freestanding>)
  set_target_properties(${target}_wrapper PROPERTIES OUTPUT_NAME wrapper.elf
    RUNTIME_OUTPUT_DIRECTORY ${dir} LINK_DEPENDS ${BOOT_IMAGE_LD})
  # Section garbage collection: what nothing calls stays out; the roots found
  # only by symbol or offset are named in the linker script.
  target_link_options(${target}_wrapper PRIVATE
    -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-T,${BOOT_IMAGE_LD} -Wl,--gc-sections
    -Wl,-z,noexecstack -Wl,-z,norelro -Wl,--no-warn-rwx-segments -Wl,--build-id=none -Wl,-Map,${dir}/wrapper.map)
  # The image runs at any address with no relocation directory: refuse any
  # dynamic relocation or GOT entry the link left behind.
  add_custom_command(TARGET ${target}_wrapper PRE_LINK COMMAND ${drop_image})
  add_custom_command(TARGET ${target}_wrapper POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:${target}_wrapper>
            -P ${CMAKE_SOURCE_DIR}/cmake/check_no_dynrel.cmake)

  add_custom_command(
    OUTPUT ${dir}/bootimage
    COMMAND ${drop_image}
    COMMAND image_build --wrapper $<TARGET_FILE:${target}_wrapper> ${setup_args}
            --out ${dir}/bootimage
    DEPENDS image_build ${target}_wrapper ${setup_dep}
    COMMENT "building ${target}")
  add_custom_target(${target} ALL DEPENDS ${dir}/bootimage)
endfunction()

if(BOOT_KERNEL_ELF)
  if(IS_DIRECTORY ${BOOT_KERNEL_ELF})
    message(FATAL_ERROR "BOOT_KERNEL_ELF=${BOOT_KERNEL_ELF} is a directory, not a kernel file; give the kernel "
                        "proper's ELF file")
  elseif(NOT EXISTS ${BOOT_KERNEL_ELF})
    message(FATAL_ERROR "BOOT_KERNEL_ELF=${BOOT_KERNEL_ELF}: no such file; give the kernel proper's ELF file")
  endif()
  boot_image(bootimage ${CMAKE_BINARY_DIR}/image ${BOOT_KERNEL_ELF} ${BOOT_KERNEL_ELF})
else()
  boot_image(bootimage ${CMAKE_BINARY_DIR}/image $<TARGET_FILE:probe_kernel> probe_kernel)
endif()
set(BOOTIMAGE_FILE ${CMAKE_BINARY_DIR}/image/bootimage CACHE INTERNAL "")

# The same image around the probe with a large uninitialised area, for the
# footprint checks and boots.
if(TARGET probe_kernel_large_bss)
  boot_image(bootimage_large_bss ${CMAKE_BINARY_DIR}/image_large_bss $<TARGET_FILE:probe_kernel_large_bss>
             probe_kernel_large_bss)
endif()
# Around the probe that needs more memory than its boot test gives it.
if(TARGET probe_kernel_oversized)
  boot_image(bootimage_oversized ${CMAKE_BINARY_DIR}/image_oversized $<TARGET_FILE:probe_kernel_oversized>
             probe_kernel_oversized)
endif()
# Around the probe with 24 MiB of incompressible read-only data: the image
# move then overlaps the code behind the payload.
if(TARGET probe_kernel_noise)
  boot_image(bootimage_noise ${CMAKE_BINARY_DIR}/image_noise $<TARGET_FILE:probe_kernel_noise> probe_kernel_noise)
endif()
