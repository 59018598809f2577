// modfinish: completes a module file from the module's compiled objects.
//   1. relocatable link of the objects (module.lds gathers sub-sections);
//      constant records are marked read-only, entry-hook calls made direct,
//      the branches to the thunks listed as return and call sites
//      (sections.h), and the compiler's call-frame information turned into
//      the unwind table (unwind.h);
//   2. every undefined symbol gets an import entry in __versions with the
//      checksum its exporter publishes (the kernel proper's table, or the
//      export list of another exporter), and "module_layout" goes last;
//   3. .modinfo gets depends, retpoline, intree, name and vermagic;
//   4. final relocatable link with a build-id note.
// It refuses an unknown import, a module record whose name differs from
// --name, and an export table that is not sorted by name.
// An export list has one line per export: 0xCRC<TAB>symbol<TAB>module.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Before the module header, whose attribute macros would rewrite the
// standard headers these pull in.
#include "tools/common/cli.h"
#include "tools/common/output_files.h"

#include "modules/api/module.h"
#include "platform/kernel/elf_file.h"
#include "platform/kernel/export_checksums.h"
#include "tools/modfinish/sections.h"
#include "tools/modfinish/unwind.h"

namespace {

// The map key holds the symbol's name. crc ends up in __versions, and owner decides whether
// depends gets an entry.
struct Published {
  u32 crc;
  std::string owner;  // "kernel" for the kernel proper
};

// Failures unwind to run_tool, so the temporary files are removed on the way.
[[noreturn]] void die(const std::string& message) { throw tools::tool_error(message); }

// Finds the program through PATH and waits for it. The result is its exit status, 127 when it
// could not be started, or 128 when a signal ended it; callers treat a nonzero value as failure.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, and execvp needs the null entry that ends the array.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    execvp(args[0], args.data());
    std::perror(args[0]);
    // _exit, unlike exit, does not flush stdio buffers the child inherited from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void read_export_list(const std::string& path, std::map<std::string, Published>& table) {
  const tools::bytes text = tools::read_file(path);
  std::istringstream in(std::string(text.begin(), text.end()));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string crc, name, owner, extra;
    if (!(fields >> crc >> name >> owner) || fields >> extra)
      die(path + ":" + std::to_string(number) + ": expected crc, symbol and module");
    char* end = nullptr;
    unsigned long value = std::strtoul(crc.c_str(), &end, 16);
    if (*end != 0 || value > 0xffffffffu)
      die(path + ":" + std::to_string(number) + ": bad checksum " + crc);
    if (table.count(name)) die(path + ": " + name + " is already published by " + table[name].owner);
    table[name] = {u32(value), owner};
  }
}

std::string asm_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The linker takes any file it does not recognise as a linker script (an
// empty one as an empty script): an object that is none is named here.
void check_object(const std::string& path) {
  const tools::bytes data = tools::read_file(path);
  static const char archive[] = "!<arch>\n";
  if (data.size() >= 8 && std::memcmp(data.data(), archive, 8) == 0) return;
  if (data.size() < 64 || std::memcmp(data.data(), "\x7f" "ELF", 4) != 0 || data[4] != 2)
    die(path + (data.empty() ? ": an empty file" : ": not an ELF64 file") +
        ", not a relocatable object; give the module's compiled objects");
  const uint16_t type = uint16_t(data[16] | data[17] << 8);
  if (type != 1)
    die(path + ": an ELF64 " + (type == 2 ? "executable" : type == 3 ? "shared object" : "file of another type") +
        ", not a relocatable object; give the module's compiled objects");
}

// The whole step; failures are tool_errors (see die).
void finish_module(const std::string& name, const std::string& out, const std::string& exports_out,
                   const std::vector<std::string>& import_lists, const std::vector<std::string>& objects) {
  if (name.empty()) tools::usage_fail("--name is empty");
  if (name.size() >= MODULE_NAME_LEN) die("module name longer than 55 characters: " + name);
  std::vector<std::string> inputs = objects;
  inputs.insert(inputs.end(), import_lists.begin(), import_lists.end());
  inputs.push_back(MODFINISH_LDS);
  std::vector<std::string> outputs = {out};
  if (!exports_out.empty()) outputs.push_back(exports_out);
  tools::output_files files(inputs, outputs);

  for (const auto& path : objects) check_object(path);

  std::map<std::string, Published> published;
  for (const auto& e : kernel::kExportChecksums) published[e.name] = {e.crc, "kernel"};
  for (const auto& path : import_lists) read_export_list(path, published);

  const std::string joined = files.scratch_path(out, ".joined.o");
  std::vector<std::string> ld = {"ld", "-r", "-T", MODFINISH_LDS, "-o", joined};
  ld.insert(ld.end(), objects.begin(), objects.end());
  if (run(ld) != 0) die("relocatable link failed");

  std::vector<uint8_t> bytes = read_file(joined);
  elf::File file;
  if (std::string error = file.parse(bytes.data(), bytes.size()); !error.empty())
    die(joined + ": " + error);
  if (std::string error = modfinish::mark_read_only(bytes, file); !error.empty())
    die(joined + ": " + error);
  if (std::string error = modfinish::direct_entry_hooks(bytes, file); !error.empty())
    die(joined + ": " + error);
  std::vector<modfinish::UnwindEntry> unwind;
  if (std::string error = modfinish::read_unwind_rows(file, &unwind); !error.empty())
    die(joined + ": " + error);
  if (!(std::ofstream(joined, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()))))
    die("cannot write " + joined);
  // The GOT symbol the hook calls named is referenced no more; the
  // call-frame information lives on in the unwind table.
  if (run({"objcopy", "--strip-symbol=_GLOBAL_OFFSET_TABLE_", "--remove-section=.eh_frame",
           "--remove-section=.rela.eh_frame", joined}) != 0)
    die(joined + ": code still refers to the GOT");
  bytes = read_file(joined);
  if (std::string error = file.parse(bytes.data(), bytes.size()); !error.empty())
    die(joined + ": " + error);
  modfinish::ThunkSites sites;
  if (std::string error = modfinish::find_thunk_sites(file, &sites); !error.empty())
    die(joined + ": " + error);

  // The module record must name this module.
  size_t rec = file.find_section(".gnu.linkonce.this_module");
  if (rec == 0) die("no module record (.gnu.linkonce.this_module); use MODULE_RECORD");
  if (file.section(rec).size != sizeof(struct module)) die("module record has the wrong size");
  const char* rec_name = reinterpret_cast<const char*>(file.section_data(rec)) + 24;
  if (strnlen(rec_name, MODULE_NAME_LEN) == MODULE_NAME_LEN || name != rec_name)
    die("module record names \"" + std::string(rec_name, strnlen(rec_name, MODULE_NAME_LEN)) +
        "\", expected \"" + name + "\"");

  // Imports: every undefined symbol, named once.
  std::set<std::string> imports;
  for (size_t i = 1; i < file.symbol_count(); ++i) {
    const elf::Symbol& sym = file.symbol(i);
    if (sym.shndx != elf::kShnUndef) continue;
    std::string sname(file.symbol_name(i));
    if (sname.empty()) continue;
    if (elf::symbol_bind(sym.info) == elf::kStbLocal) die("undefined local symbol " + sname);
    imports.insert(sname);
  }
  std::string missing;
  std::vector<std::string> depends;
  for (const auto& sname : imports) {
    auto it = published.find(sname);
    if (it == published.end()) {
      missing += " " + sname;
      continue;
    }
    if (sname.size() >= sizeof(modversion_info::name)) die("symbol name too long: " + sname);
    const std::string& owner = it->second.owner;
    if (owner != "kernel" && std::find(depends.begin(), depends.end(), owner) == depends.end())
      depends.push_back(owner);
  }
  if (!missing.empty()) die(name + ": symbols no exporter publishes:" + missing);

  // Exports of this module: sorted by name, one checksum each.
  std::vector<std::string> exported;
  if (size_t strs = file.find_section("__ksymtab_strings")) {
    const char* p = reinterpret_cast<const char*>(file.section_data(strs));
    const char* end = p + file.section(strs).size;
    while (p < end) {
      const char* z = static_cast<const char*>(std::memchr(p, 0, size_t(end - p)));
      if (!z) die("__ksymtab_strings not zero-ended");
      std::string sym(p, z);
      p = z + 1;
      if (sym.empty()) die("__ksymtab_strings: empty export name");
      const char* ns = static_cast<const char*>(std::memchr(p, 0, size_t(end - p)));
      if (!ns) die("__ksymtab_strings: export without namespace");
      p = ns + 1;
      exported.push_back(sym);
    }
    if (!std::is_sorted(exported.begin(), exported.end()) ||
        std::adjacent_find(exported.begin(), exported.end()) != exported.end())
      die("exports are not sorted by name (or repeat); list them in byte order");
    size_t tab = file.find_section("__ksymtab"), crcs = file.find_section("__kcrctab");
    if (!tab || file.section(tab).size != exported.size() * sizeof(kernel_symbol) || !crcs ||
        file.section(crcs).size != exported.size() * 4)
      die("__ksymtab, __kcrctab and __ksymtab_strings disagree");
    if (!exports_out.empty()) {
      std::ostringstream sv;
      const uint8_t* c = file.section_data(crcs);
      for (size_t i = 0; i < exported.size(); ++i) {
        u32 crc;
        std::memcpy(&crc, c + 4 * i, 4);
        char line[32];
        std::snprintf(line, sizeof line, "0x%08x", crc);
        sv << line << '\t' << exported[i] << '\t' << name << '\n';
      }
      files.write(exports_out, sv.str());
    }
  } else if (!exports_out.empty()) {
    files.write(exports_out, std::string());
  }

  // The completing object: text records and import table.
  std::ostringstream s;
  s << ".section .note.GNU-stack,\"\",@progbits\n.section .modinfo,\"a\"\n";
  std::string dep;
  for (size_t i = 0; i < depends.size(); ++i) dep += (i ? "," : "") + depends[i];
  for (const std::string& rec_text :
       {"depends=" + dep, std::string("retpoline=Y"), std::string("intree=Y"), "name=" + name,
        std::string("vermagic=") + MODULE_VERSION_MAGIC})
    s << ".asciz " << asm_string(rec_text) << "\n";
  s << ".section __versions,\"a\"\n.balign 8\n";
  auto entry = [&](const std::string& sym, u32 crc) {
    s << ".quad 0x" << std::hex << crc << std::dec << "\n.ascii " << asm_string(sym) << "\n.zero "
      << (sizeof(modversion_info::name) - sym.size()) << "\n";
  };
  for (const auto& sym : imports) entry(sym, published[sym].crc);
  entry("module_layout", kapi_module_layout_crc);

  const std::string extra_s = files.scratch_path(out, ".extra.s"), extra_o = files.scratch_path(out, ".extra.o");
  std::ofstream(extra_s) << s.str();
  if (run({"as", "--64", "-o", extra_o, extra_s}) != 0) die("assembling the import table failed");
  const std::string sites_s = files.scratch_path(out, ".sites.s"), sites_o = files.scratch_path(out, ".sites.o");
  std::ofstream(sites_s) << modfinish::code_tables_asm(sites, unwind);
  if (run({"as", "--64", "-o", sites_o, sites_s}) != 0) die("assembling the site tables failed");
  if (run({"ld", "-r", "--build-id=sha1", "-o", files.staging_path(out), sites_o, joined, extra_o}) != 0)
    die("final link failed");
  files.commit();
}

}  // namespace

int main(int argc, char** argv) {
  const tools::tool_usage usage{
      "modfinish", "modfinish --name NAME --out FILE [--imports-from LIST]... [--exports-out LIST] OBJECT...",
      "unexpected operand"};
  CLI::App app{"Completes a loadable module file from the module's compiled objects: links them, adds the import "
               "table with the exporters' checksums and the module's text records.",
               "modfinish"};
  std::string name, out, exports_out;
  std::vector<std::string> import_lists, objects;
  app.add_option("--name", name, "the module's name; its module record must carry the same")
      ->type_name("NAME")->required();
  app.add_option("--out", out, "writes the module file here")->type_name("FILE")->required();
  app.add_option("--imports-from", import_lists,
                 "an export list of another module whose exports this one may import (repeatable)")
      ->type_name("LIST")->type_size(1)->allow_extra_args(false);  // one list per flag, not the objects behind it
  app.add_option("--exports-out", exports_out, "writes this module's export list here (checksum, symbol, module "
                                               "per line) for modules that import from it")
      ->type_name("LIST");
  // Not marked required: CLI11 would say only "objects is required".
  app.add_option("objects", objects, "the module's compiled objects (one or more)")->type_name("OBJECT");
  tools::describe_tool(app, usage, "modfinish --name dummy --out dummy.module --exports-out dummy.exports dummy.o");
  return tools::run_tool(app, usage, argc, argv,
                         [&] {
                           if (objects.empty())
                             tools::usage_fail("no objects given: name the module's compiled objects (its .o files) "
                                               "after the flags");
                           finish_module(name, out, exports_out, import_lists, objects);
                         });
}
