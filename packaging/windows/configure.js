// Custom actions of the installer package. configure makes the configuration file from the
// sample at the first installation (later ones keep the file as it is) and writes the settings
// given on the msiexec command line into it, keeping what was there before until the
// installation commits (configureCommit) or rolls back (configureRollback);
// checkConfiguration has the agent check the file it will start with; setFailureActions tells
// the service manager to restart a failed agent; removeUnchanged removes the file at
// uninstallation only while it is still the sample, and the agent's log files, unless the
// uninstallation is the removal of an older version that markUpgrade announced.
//
// The file is read and written in the system code page, which keeps the bytes of the UTF-8 file
// as they are for the ASCII text the sample holds.

var FOR_READING = 1;
var SUCCESS = 1;  // msiDoActionStatusSuccess
var FAILURE = 3;  // msiDoActionStatusFailure
// Configuration parameters in the order of their properties in CustomActionData.
var PARAMETERS = ["Server", "ServerActive", "Hostname", "ListenPort", "ListenIP"];
// Beside the configuration file: its content before this installation, or the mark that there
// was none; and the mark of an upgrade under way.
var BEFORE = ".before";
var CREATED = ".created";
var UPGRADING = ".upgrading";

// The record's text is a formatted string: brackets would be taken for property names.
function formatted(text) {
  return text.replace(/[\[\]]/g, function(c) { return "[\\" + c + "]"; });
}

function log(text) {
  var record = Session.Installer.CreateRecord(0);
  record.StringData(0) = formatted("yelvan_vadido: " + text);
  Session.Message(0x04000000, record);  // msiMessageTypeInfo
}

// The lines of a text, without their line ends. Split at a plain "\n": the script engine of
// custom actions drops the empty pieces when it splits at a regular expression, and with them
// every empty line.
function splitLines(text) {
  var lines = text.split("\n");
  for (var i = 0; i < lines.length; i++) {
    if (lines[i].charAt(lines[i].length - 1) === "\r") lines[i] = lines[i].slice(0, -1);
  }
  return lines;
}

function readText(fso, path) {
  var stream = fso.OpenTextFile(path, FOR_READING);
  var text = stream.AtEndOfStream ? "" : stream.ReadAll();
  stream.Close();
  return text;
}

// Sets `name` to `value` in the lines: the first line that sets it (or, failing that, the first
// commented-out one) takes the new value, later lines that set it are commented out, so that
// they cannot override it; without any such line it is appended.
function setParameter(lines, name, value) {
  var active = new RegExp("^\\s*" + name + "\\s*=");
  var commented = new RegExp("^\\s*#\\s*" + name + "\\s*=");
  var at = -1;
  for (var i = 0; i < lines.length; i++) {
    if (!active.test(lines[i])) continue;
    if (at < 0) {
      at = i;
    } else {
      lines[i] = "# " + lines[i];
    }
  }
  if (at < 0) {
    for (var j = 0; j < lines.length && at < 0; j++) {
      if (commented.test(lines[j])) at = j;
    }
  }
  if (at < 0) {
    while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
    lines.push(name + "=" + value, "");
  } else {
    lines[at] = name + "=" + value;
  }
}

function configure() {
  var data = Session.Property("CustomActionData").split("|");
  if (data.length !== PARAMETERS.length + 1) {
    log("a setting holds the character '|', which no setting may hold");
    return FAILURE;
  }
  var any = false;
  for (var i = 0; i < PARAMETERS.length; i++) {
    // A line break would start a configuration line of its own choosing.
    if (/[\r\n]/.test(data[i + 1])) {
      log("the setting " + PARAMETERS[i].toUpperCase() + " holds a line break");
      return FAILURE;
    }
    if (data[i + 1] !== "") any = true;
  }
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var path = data[0];
  // The older version is gone by now: its removal has seen the mark.
  if (fso.FileExists(path + UPGRADING)) fso.DeleteFile(path + UPGRADING);
  saveStateBefore(fso, path);
  if (!fso.FileExists(path)) fso.CopyFile(path + ".sample", path);
  if (!any) return SUCCESS;

  var lines = splitLines(readText(fso, path));
  for (var k = 0; k < PARAMETERS.length; k++) {
    if (data[k + 1] !== "") setParameter(lines, PARAMETERS[k], data[k + 1]);
  }
  var stream = fso.CreateTextFile(path, true);
  stream.Write(lines.join("\r\n"));
  stream.Close();
  return SUCCESS;
}

// What a rollback needs to put the configuration back: a copy of the file, or the mark that
// there was none. Written before anything changes, so that a failure of configure itself rolls
// back to the right state.
function saveStateBefore(fso, path) {
  removeState(fso, path);
  if (fso.FileExists(path)) {
    fso.CopyFile(path, path + BEFORE, true);
  } else {
    fso.CreateTextFile(path + CREATED, true).Close();
  }
}

function removeState(fso, path) {
  var marks = [path + BEFORE, path + CREATED];
  for (var i = 0; i < marks.length; i++) {
    if (fso.FileExists(marks[i])) fso.DeleteFile(marks[i]);
  }
}

function configureRollback() {
  var path = Session.Property("CustomActionData");
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  if (fso.FileExists(path + BEFORE)) {
    fso.CopyFile(path + BEFORE, path, true);
    log("put back the configuration file " + path + " as it was");
  } else if (fso.FileExists(path + CREATED)) {
    if (fso.FileExists(path)) fso.DeleteFile(path);
    log("removed the configuration file " + path + " that this installation made");
  }
  removeState(fso, path);
  return SUCCESS;
}

function configureCommit() {
  removeState(new ActiveXObject("Scripting.FileSystemObject"),
              Session.Property("CustomActionData"));
  return SUCCESS;
}

// Runs a command line hidden and waits for it; returns its exit status and what it wrote to
// standard output and standard error.
function runCommand(fso, commandLine) {
  var shell = new ActiveXObject("WScript.Shell");
  var output = fso.GetSpecialFolder(2).Path + "\\" + fso.GetTempName();
  // cmd /c takes the whole line in quotes, so that the quotes inside it stay as they are.
  var status = shell.Run("cmd.exe /c \"" + commandLine + " > \"" + output + "\" 2>&1\"", 0, true);
  var text = fso.FileExists(output) ? readText(fso, output) : "";
  if (fso.FileExists(output)) fso.DeleteFile(output);
  return {status: status, text: text};
}

function checkConfiguration() {
  var data = Session.Property("CustomActionData").split("|");
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var done = runCommand(fso, "\"" + data[0] + "\" -T -c \"" + data[1] + "\"");
  var lines = splitLines(done.text);
  for (var i = 0; i < lines.length; i++) {
    if (lines[i] !== "") log(lines[i]);
  }
  if (done.status === 0) return SUCCESS;
  // Shown to the user as well as logged; the installation then rolls back.
  var record = Session.Installer.CreateRecord(0);
  record.StringData(0) =
      formatted("The agent cannot start with the configuration " + data[1] + ":\r\n" + done.text);
  Session.Message(0x01000000, record);  // msiMessageTypeError
  return FAILURE;
}

function setFailureActions() {
  var name = Session.Property("CustomActionData");
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  var done = runCommand(fso, "sc.exe failure \"" + name +
                                 "\" reset= 86400 actions= restart/60000/restart/60000//");
  log("failure actions of the service: exit status " + done.status + " " + done.text);
  return SUCCESS;
}

// Immediate, before the older version is removed: that removal runs as an installation of its
// own, and where it is not told that it is part of an upgrade, this mark tells it.
function markUpgrade() {
  var path = Session.Property("INSTALLDIR") + "yelvan_vadido.conf" + UPGRADING;
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  if (fso.FolderExists(Session.Property("INSTALLDIR"))) fso.CreateTextFile(path, true).Close();
  return SUCCESS;
}

function removeUnchanged() {
  var data = Session.Property("CustomActionData").split("|");
  var path = data[0], logFile = data[1];
  var fso = new ActiveXObject("Scripting.FileSystemObject");
  if (fso.FileExists(path + UPGRADING)) {
    log("an upgrade removes the older version: the configuration and the logs stay");
    return SUCCESS;
  }
  var sample = path + ".sample";
  if (fso.FileExists(path) && fso.FileExists(sample)) {
    if (readText(fso, path) === readText(fso, sample)) {
      fso.DeleteFile(path);
    } else {
      log("kept the changed configuration file " + path);
    }
  }
  var logs = [logFile, logFile + ".old"];
  for (var i = 0; i < logs.length; i++) {
    if (fso.FileExists(logs[i])) fso.DeleteFile(logs[i]);
  }
  return SUCCESS;
}
