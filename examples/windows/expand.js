// Prints the members of a mailing list that an SMTP server expands (EXPN), through a list-box
// object of the script's own: the control calls its Clear and AddItem methods.
//
//   cscript //nologo expand.js HOST LIST
//
// QVMAIL.OCX is a 32-bit module: on 64-bit Windows register it with
// %SystemRoot%\SysWOW64\regsvr32.exe and run this with %SystemRoot%\SysWOW64\cscript.exe.
var args = WScript.Arguments;
if (args.length != 2) {
  WScript.Echo("usage: cscript //nologo expand.js HOST LIST");
  WScript.Quit(2);
}
var members = [];
var listBox = {
  Clear: function () { members = []; },
  AddItem: function (entry) { members.push(entry); }
};
var smtp = WScript.CreateObject("QVMAIL.QVSMTPCtrl.1", "smtp_");
function smtp_ListBoxPopulated() { WScript.Echo("(list filled)"); }

smtp.HostName = args.Item(0);
smtp.DomainName = "localhost";
smtp.MailList = args.Item(1);
smtp.ListBoxName = listBox;
smtp.RecvTimeout = 5000;
var status = smtp.ExpandMailList();
for (var i = 0; i < members.length; i++) WScript.Echo(members[i]);
WScript.Quit(status == 0 ? 0 : 1);
