// The restart script: a text file, carried out by a separate restart program after the
// application has ended, that moves the ".patched.tmp" temporaries of files the patch
// worker could not replace into place. Lines, each ended by "\n":
//   #Sleep 1000
//   del /q "<directory><name>"                                      } per name,
//   rename "<directory><name>.patched.tmp" "<name>"                 } in list order
//   #CreateProcess "<restart command>"
//   #DeleteThisFile
// Names are put in double quotes, so a name holding a double quote, a carriage return or a
// line feed cannot be written safely and is left out.
#pragma once

#include <string>

namespace qv {

class FileList;

// True when text can stand between the script's double quotes: no '"', '\r' or '\n'.
bool IsQuotableInRestartScript(const char* text);

// The script's text for the names of restartList (entries that cannot be quoted are left
// out). Empty when the directory or the command cannot be quoted.
std::string BuildRestartScript(const char* applicationDirectory, const FileList& restartList,
                               const char* restartCommand);

// Writes the script to scriptName, replacing any file there at once (written beside it,
// then renamed), so a restart program never finds half a script; directories on the way
// are created. False, and nothing written, for a null or empty name, a directory or
// command that cannot be quoted, or a failed write.
bool WriteRestartScript(const char* scriptName, const char* applicationDirectory, const FileList& restartList,
                        const char* restartCommand);

}  // namespace qv
