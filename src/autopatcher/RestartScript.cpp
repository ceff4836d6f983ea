/*
 * Turns a list of file names into restart script text in memory, then writes that text out in one
 * call. Quoting is checked before a string enters the text, and an empty result tells the writing
 * step that the build was refused.
 */
#include "autopatcher/RestartScript.h"

#include <cstring>

#include "autopatcher/PatchJob.h"
#include "filetransfer/FileList.h"
#include "filetransfer/FilePaths.h"

namespace qv {

bool IsQuotableInRestartScript(const char* text) {
  // Null is refused along with the three characters, while an empty string passes.
  return text != nullptr && std::strpbrk(text, "\"\r\n") == nullptr;
}

std::string BuildRestartScript(const char* applicationDirectory, const FileList& restartList,
                               const char* restartCommand) {
  if (!IsQuotableInRestartScript(applicationDirectory) || !IsQuotableInRestartScript(restartCommand)) return {};
  std::string script = "#Sleep 1000\n";
  for (std::uint32_t i = 0; i < restartList.Size(); ++i) {
    const char* name = restartList[i].name;
    if (!IsQuotableInRestartScript(name)) continue;
    // The old file is deleted first because the Windows rename command refuses a name already in
    // use.
    script += "del /q \"";
    // No separator is added, so the directory must end with its own: "app/" and "a.dll" give
    // "app/a.dll".
    script += applicationDirectory;
    script += name;
    script += "\"\nrename \"";
    script += applicationDirectory;
    script += name;
    script += PATCHED_TEMPORARY_SUFFIX;
    script += "\" \"";
    script += name;
    script += "\"\n";
  }
  script += "#CreateProcess \"";
  script += restartCommand;
  script += "\"\n#DeleteThisFile\n";
  return script;
}

bool WriteRestartScript(const char* scriptName, const char* applicationDirectory, const FileList& restartList,
                        const char* restartCommand) {
  if (scriptName == nullptr || scriptName[0] == '\0') return false;
  const std::string script = BuildRestartScript(applicationDirectory, restartList, restartCommand);
  // Even an empty list yields the fixed lines, so empty text can only mean a refused directory or
  // command.
  if (script.empty()) return false;
  return WriteFileCreatingDirectories(scriptName, reinterpret_cast<const unsigned char*>(script.data()),
                                      static_cast<std::uint32_t>(script.size()));
}

}  // namespace qv
