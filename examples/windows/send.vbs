' Sends one message through an SMTP server.
'
'   cscript //nologo send.vbs HOST[:PORT] FROM TO SUBJECT
'
' QVMAIL.OCX is a 32-bit module: on 64-bit Windows register it with
' %SystemRoot%\SysWOW64\regsvr32.exe and run this with %SystemRoot%\SysWOW64\cscript.exe.
Option Explicit

Dim smtp, args, status
Set args = WScript.Arguments
If args.Count <> 4 Then
  WScript.Echo "usage: cscript //nologo send.vbs HOST[:PORT] FROM TO SUBJECT"
  WScript.Quit 2
End If

Set smtp = CreateObject("QVMAIL.QVSMTPCtrl.1")
' Connects the control's events to the Subs below named smtp_<EventName>. A script host without
' event support (Wine's) refuses; the script then goes on without the events.
On Error Resume Next
WScript.ConnectObject smtp, "smtp_"
If Err.Number <> 0 Then WScript.Echo "(this script host delivers no events)"
On Error GoTo 0
SetServer smtp, args.Item(0)
smtp.DomainName = "localhost"
smtp.Sender = args.Item(1)
smtp.Recipient = args.Item(2)
smtp.MessageSubject = args.Item(3)
smtp.MessageBody = "Sent with QVSMTP on " & Now & "." & vbCrLf
smtp.RecvTimeout = 5000

status = smtp.SendMail
If status = 0 Then
  WScript.Echo "sent"
Else
  WScript.Echo "not sent: " & status
End If
WScript.Quit Abs(status <> 0)

Sub smtp_PacketSent()
  WScript.Echo "> packet sent"
End Sub

Sub smtp_WSAError(error_number)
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
