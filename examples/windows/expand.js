// Prints the members of a mailing list that an SMTP server expands (EXPN), through a list-box
// object of the script's own: the control calls its Clear and AddItem methods.
//
//   cscript //nologo expand.js HOST[:PORT] LIST
//
// QVMAIL.OCX is a 32-bit module: on 64-bit Windows register it with
// %SystemRoot%\SysWOW64\regsvr32.exe and run this with %SystemRoot%\SysWOW64\cscript.exe.
var args = WScript.Arguments;
if (args.length != 2) {
  WScript.Echo("usage: cscript //nologo expand.js HOST[:PORT] LIST");
  WScript.Quit(2);
}
var members = [];
var listBox = {
  Clear: function () { members = []; },
  AddItem: function (entry) { members.push(entry); }
};
var smtp = new ActiveXObject("QVMAIL.QVSMTPCtrl.1");
// Connects the control's events to the functions named smtp_<EventName>. A script host without
// event support (Wine's) refuses; the script then goes on without the events.
try {
  WScript.ConnectObject(smtp, "smtp_");
} catch (e) {
  WScript.Echo("(this script host delivers no events)");
}
function smtp_ListBoxPopulated() { WScript.Echo("(list filled)"); }

// HOST or HOST:PORT.
var server = String(args.Item(0)).split(":");
smtp.HostName = server[0];
if (server.length > 1) smtp.MailPort = parseInt(server[1], 10);
smtp.DomainName = "localhost";
smtp.MailList = args.Item(1);
smtp.ListBoxName = listBox;
smtp.RecvTimeout = 5000;
var status = smtp.ExpandMailList();
for (var i = 0; i < members.length; i++) WScript.Echo(members[i]);
WScript.Quit(status == 0 ? 0 : 1);
