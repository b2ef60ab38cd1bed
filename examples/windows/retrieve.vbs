' Lists the subjects of the messages in a POP3 mailbox, printing each reply of the server as it
' arrives (the PacketReceived event).
'
'   set QVMAIL_PASSWORD=...
'   cscript //nologo retrieve.vbs HOST[:PORT] USER
'
' The password comes from the environment, not the command line, where other users of the
' machine could read it in the process list.
' QVMAIL.OCX is a 32-bit module: on 64-bit Windows register it with
' %SystemRoot%\SysWOW64\regsvr32.exe and run this with %SystemRoot%\SysWOW64\cscript.exe.
Option Explicit

Dim pop, args, total, i, password
Set args = WScript.Arguments
password = CreateObject("WScript.Shell").Environment("PROCESS").Item("QVMAIL_PASSWORD")
If args.Count <> 2 Or password = "" Then
  WScript.Echo "usage: set QVMAIL_PASSWORD=...; cscript //nologo retrieve.vbs HOST[:PORT] USER"
  WScript.Quit 2
End If

Set pop = CreateObject("QVMAIL.QVPOPCtrl.1")
' Connects the control's events to the Subs below named pop_<EventName>. A script host without
' event support (Wine's) refuses; the script then goes on without the events.
On Error Resume Next
WScript.ConnectObject pop, "pop_"
If Err.Number <> 0 Then WScript.Echo "(this script host delivers no events)"
On Error GoTo 0
SetServer pop, args.Item(0)
pop.UserName = args.Item(1)
pop.Password = password
pop.RecvTimeout = 5000

If pop.ConnectToPOPServer = 0 Then
  WScript.Echo "cannot connect to " & pop.HostName
  WScript.Quit 1
End If
If pop.USER <> 0 Or pop.PASS <> 0 Or pop.STAT <> 0 Then
  WScript.Echo "the server refused the login"
  pop.QUIT
  WScript.Quit 1
End If
total = pop.TotalMessages
WScript.Echo total & " message(s)"
For i = 1 To total
  pop.MessageNumber = CStr(i)
  If pop.RETR = 0 Then WScript.Echo i & ": " & pop.MessageSubject & " (from " & pop.Sender & ")"
Next
pop.QUIT

Sub pop_PacketReceived(Packet)
  WScript.Echo "< " & Left(Packet, 60)
End Sub

Sub pop_WSAError(error_number)
  WScript.Echo "socket error " & (10000 + error_number)
End Sub

' HOST or HOST:PORT into HostName and MailPort (the control's default port without one).
Sub SetServer(control, text)
  Dim colon
  colon = InStr(text, ":")
  If colon = 0 Then
    control.HostName = text
  Else
    control.HostName = Left(text, colon - 1)
    control.MailPort = CLng(Mid(text, colon + 1))
  End If
End Sub
