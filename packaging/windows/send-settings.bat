@echo off
setlocal
rem Sends a command file to a Zelvo regulator with Zelvo_transfer.exe and
rem keeps this window open, so that the outcome can be read.
rem
rem Set PORT, LINK and FILE below (right-click this file, Edit, and save it
rem again), then double-click it; or drop a command file onto this file to
rem send that one in place of FILE. Zelvo_transfer.exe must be in the same
rem folder as this file: extract the whole ZIP first.
rem
rem   PORT     the COM port, as Device Manager shows it under Ports (COM & LPT)
rem   LINK     USB for the regulator's own USB port, CAN for a USB-CAN adapter
rem   FILE     the command file; a name without a folder is looked for beside
rem            this file. Spaces in the name are fine; do not add quotes.
rem   OPTIONS  -v explains every failure (and shows every command sent);
rem            add -R for a factory restore before the file is sent.

set "PORT=COM3"
set "LINK=USB"
set "FILE=regulator-settings.txt"
set "OPTIONS=-v"
rem For a factory restore before the file is sent, remove "rem " here:
rem set "OPTIONS=-v -R"

cd /d "%~dp0"
set "STATUS=1"
if not exist "%~dp0Zelvo_transfer.exe" goto missing
rem A dropped file is sent from its own folder, so that -F gets its name
rem alone, well within the 99 characters of a file name.
if not "%~1"=="" (
  cd /d "%~dp1"
  set "FILE=%~nx1"
)
set "SWITCH=-P"
if /i "%LINK%"=="CAN" set "SWITCH=-C"

echo Sending "%FILE%" over %PORT% (%LINK% link).
echo.
"%~dp0Zelvo_transfer.exe" %SWITCH%%PORT% "-F%FILE%" %OPTIONS%
set "STATUS=%ERRORLEVEL%"
echo.

set "MEANING=unknown status"
if "%STATUS%"=="0" set "MEANING=done: every command was acknowledged and the regulator was reset"
if "%STATUS%"=="1" set "MEANING=the command line was not understood: check PORT and FILE in this batch file"
if "%STATUS%"=="2" set "MEANING=the command file cannot be opened: check FILE in this batch file"
if "%STATUS%"=="3" set "MEANING=the JSON file cannot be opened"
if "%STATUS%"=="4" set "MEANING=a command was not acknowledged, or the port stopped working; the regulator was not reset: send the whole file again"
if "%STATUS%"=="5" set "MEANING=the command file was refused, or changed while it was sent: see the message above"
if "%STATUS%"=="6" set "MEANING=the regulator did not answer: check the cable, the power and PORT"
if "%STATUS%"=="7" set "MEANING=the reset request could not be sent; check that the settings took effect"
if "%STATUS%"=="8" set "MEANING=the factory-restore request could not be sent"
if "%STATUS%"=="10" set "MEANING=the COM port cannot be opened: check PORT, and close other programs that use it"
if "%STATUS%"=="11" set "MEANING=the COM port cannot be set up: is it a serial port?"
if "%STATUS%"=="13" set "MEANING=the USB-CAN adapter's line settings cannot be set"
if "%STATUS%"=="-1073741510" set "MEANING=interrupted; the port was given back: send the file again"
echo Exit status %STATUS%: %MEANING%
goto finished

:missing
echo Zelvo_transfer.exe is not in the folder of this file, %~dp0
echo Extract the whole ZIP first (right-click it, Extract All), then start
echo send-settings.bat from the extracted folder.

:finished
echo.
pause
exit /b %STATUS%
