@echo off
rem Registers QVMAIL.OCX, a 32-bit module, with the 32-bit regsvr32: on 64-bit Windows that is
rem the one in SysWOW64 (System32 holds the 64-bit one there). Run it as an administrator.
rem
rem   register.cmd [/s]        /s: no message box
setlocal
set "regsvr=%SystemRoot%\System32\regsvr32.exe"
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" set "regsvr=%SystemRoot%\SysWOW64\regsvr32.exe"
"%regsvr%" %1 "%~dp0QVMAIL.OCX"
if errorlevel 1 goto failed
echo QVMAIL.OCX is registered.
exit /b 0
:failed
echo Registering QVMAIL.OCX failed: run this as an administrator, from the folder that holds it.
exit /b 1
