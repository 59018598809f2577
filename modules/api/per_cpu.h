// Per-processor data.
#pragma once

#define NR_CPUS 8
