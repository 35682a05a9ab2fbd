// Custom actions of the installer package. configure makes the configuration file from the
// sample at the first installation (later ones keep the file as it is) and writes the settings
// given on the msiexec command line into it; removeUnchanged removes the file at uninstallation
// only while it is still the sample, and the agent's log files.
//
// The file is read and written in the system code page, which keeps the bytes of the UTF-8 file
// as they are for the ASCII text the sample holds.

var FOR_READING = 1;
var SUCCESS = 1;  // msiDoActionStatusSuccess
var FAILURE = 3;  // msiDoActionStatusFailure
// Configuration parameters in the order of their properties in CustomActionData.
var PARAMETERS = ["Server", "ServerActive", "Hostname", "ListenPort"];

function log(text) {
  var record = Session.Installer.CreateRecord(0);
  record.StringData(0) = "yelvan_vadido: " + text;
  Session.Message(0x04000000, record);  // msiMessageTypeInfo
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
  if (!fso.FileExists(path)) fso.CopyFile(path + ".sample", path);
  if (!any) return SUCCESS;

  var lines = readText(fso, path).split(/\r?\n/);
  for (var k = 0; k < PARAMETERS.length; k++) {
    if (data[k + 1] !== "") setParameter(lines, PARAMETERS[k], data[k + 1]);
  }
  var stream = fso.CreateTextFile(path, true);
  stream.Write(lines.join("\r\n"));
  stream.Close();
  return SUCCESS;
}

function removeUnchanged() {
  var data = Session.Property("CustomActionData").split("|");
  var path = data[0], logFile = data[1];
  var fso = new ActiveXObject("Scripting.FileSystemObject");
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
