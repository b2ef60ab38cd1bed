' Lists the subjects of the messages in a POP3 mailbox, printing each reply of the server as it
' arrives (the PacketReceived event).
'
'   cscript //nologo retrieve.vbs HOST USER PASSWORD
'
' QVMAIL.OCX is a 32-bit module: on 64-bit Windows register it with
' %SystemRoot%\SysWOW64\regsvr32.exe and run this with %SystemRoot%\SysWOW64\cscript.exe.
Option Explicit

Dim pop, args, total, i
Set args = WScript.Arguments
If args.Count <> 3 Then
  WScript.Echo "usage: cscript //nologo retrieve.vbs HOST USER PASSWORD"
  WScript.Quit 2
End If

' WScript.CreateObject with a prefix connects the control's events to the Subs below.
Set pop = WScript.CreateObject("QVMAIL.QVPOPCtrl.1", "pop_")
pop.HostName = args.Item(0)
pop.UserName = args.Item(1)
pop.Password = args.Item(2)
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
