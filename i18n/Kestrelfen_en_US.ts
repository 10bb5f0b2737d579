<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CloseChoiceDialog</name>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="8"/>
        <source>Close Kestrelfen</source>
        <translation>Close Kestrelfen</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="12"/>
        <source>Close the window, or quit Kestrelfen?</source>
        <translation>Close the window, or quit Kestrelfen?</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="16"/>
        <source>There is no system tray on this desktop, so Kestrelfen has nowhere to sit while it runs.

Quitting unmounts every connected device and drops all connections.

Hiding keeps them running. Start Kestrelfen again to bring this window back.</source>
        <translation>There is no system tray on this desktop, so Kestrelfen has nowhere to sit while it runs.

Quitting unmounts every connected device and drops all connections.

Hiding keeps them running. Start Kestrelfen again to bring this window back.</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="28"/>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="29"/>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <location filename="../ui/closechoicedialog.cpp" line="30"/>
        <source>Hide</source>
        <translation>Hide</translation>
    </message>
</context>
<context>
    <name>DeviceList</name>
    <message>
        <location filename="../ui/devicelist.cpp" line="39"/>
        <source>No devices yet</source>
        <translation>No devices yet</translation>
    </message>
    <message>
        <location filename="../ui/devicelist.cpp" line="42"/>
        <source>Kestrelfen is listening for other machines on this network. Start it on one of them and it shows up here.</source>
        <translation>Kestrelfen is listening for other machines on this network. Start it on one of them and it shows up here.</translation>
    </message>
    <message>
        <location filename="../ui/devicelist.cpp" line="76"/>
        <source>Some networks block automatic discovery.</source>
        <translation>Some networks block automatic discovery.</translation>
    </message>
    <message>
        <location filename="../ui/devicelist.cpp" line="80"/>
        <source>Connect by IP…</source>
        <translation>Connect by IP…</translation>
    </message>
</context>
<context>
    <name>DeviceMenu</name>
    <message>
        <location filename="../ui/devicemenu.cpp" line="13"/>
        <source>Device actions</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="17"/>
        <source>&amp;Open folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="20"/>
        <source>Copy folder &amp;path</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="24"/>
        <source>Copy &amp;address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="30"/>
        <source>&amp;Retry</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="33"/>
        <source>&amp;Reconnect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="36"/>
        <source>&amp;Disconnect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemenu.cpp" line="39"/>
        <source>&amp;Forget</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DeviceModel</name>
    <message>
        <location filename="../ui/devicemodel.cpp" line="133"/>
        <source>No devices yet</source>
        <translation>No devices yet</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="135"/>
        <source>1 device</source>
        <translation>1 device</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="136"/>
        <source>%1 devices</source>
        <translation>%1 devices</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="373"/>
        <source>mounting · %1</source>
        <translation>mounting · %1</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="375"/>
        <source>Not responding</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="376"/>
        <source>Offline</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DeviceRow</name>
    <message>
        <location filename="../ui/devicerow.cpp" line="109"/>
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
</context>
<context>
    <name>FeedbackDialog</name>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="38"/>
        <source>Send feedback / bug report</source>
        <translation>Send feedback / bug report</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="42"/>
        <source>Tell us what went wrong, or what you would like to see. Everything here is optional - send whatever you can.</source>
        <translation>Tell us what went wrong, or what you would like to see. Everything here is optional - send whatever you can.</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="49"/>
        <source>Your email</source>
        <translation>Your email</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="54"/>
        <source>So we can reply. Leave blank to stay anonymous</source>
        <translation>So we can reply. Leave blank to stay anonymous</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="56"/>
        <source>Description</source>
        <translation>Description</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="61"/>
        <source>What happened, or what would you like to see?</source>
        <translation>What happened, or what would you like to see?</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="65"/>
        <source>Attach log</source>
        <translation>Attach log</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="67"/>
        <source>The log describes this run and the one before it: the devices they found, the mounts they made, and anything that failed. It carries names of files and folders from the folder you share.</source>
        <translation>The log describes this run and the one before it: the devices they found, the mounts they made, and anything that failed. It carries names of files and folders from the folder you share.</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="72"/>
        <source>Send feedback</source>
        <translation>Send feedback</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="74"/>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="202"/>
        <source>No feedback address set up</source>
        <translation>No feedback address set up</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="214"/>
        <source>Feedback address unusable</source>
        <translation>Feedback address unusable</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="219"/>
        <source>Feedback token unusable</source>
        <translation>Feedback token unusable</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="262"/>
        <source>Sending...</source>
        <translation>Sending...</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="280"/>
        <source>the service did not answer in time</source>
        <translation>the service did not answer in time</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="285"/>
        <source>the service answered %1</source>
        <translation>the service answered %1</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="290"/>
        <source>the feedback service</source>
        <translation>the feedback service</translation>
    </message>
    <message>
        <location filename="../ui/feedbackdialog.cpp" line="300"/>
        <source>Could not send: %1</source>
        <translation>Could not send: %1</translation>
    </message>
</context>
<context>
    <name>FolderPathDialog</name>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="11"/>
        <source>Open Folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="15"/>
        <source>No file manager opened the folder. Copy its path to open it another way.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="23"/>
        <source>Folder path</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="29"/>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../ui/folderpathdialog.cpp" line="30"/>
        <source>Copy</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <location filename="../ui/mainwindow.cpp" line="55"/>
        <source>Kestrelfen Settings</source>
        <translation>Kestrelfen Settings</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="56"/>
        <source>Kestrelfen Device List</source>
        <translation>Kestrelfen Device List</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="101"/>
        <source>&amp;Device List</source>
        <translation>&amp;Device List</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="106"/>
        <source>&amp;Quit</source>
        <translation>&amp;Quit</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="108"/>
        <source>&amp;Settings</source>
        <translation>&amp;Settings</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="113"/>
        <source>Send &amp;Feedback</source>
        <translation>Send &amp;Feedback</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="137"/>
        <source>%1 mounted</source>
        <translation>%1 mounted</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="138"/>
        <source>Its files are ready to browse.</source>
        <translation>Its files are ready to browse.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="139"/>
        <source>Its files are at %1</source>
        <translation>Its files are at %1</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="143"/>
        <source>%1 unmounted</source>
        <translation>%1 unmounted</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="143"/>
        <source>The device is no longer connected.</source>
        <translation>The device is no longer connected.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="147"/>
        <source>%1 could not be mounted</source>
        <translation>%1 could not be mounted</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="284"/>
        <source>Thank you</source>
        <translation>Thank you</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="284"/>
        <location filename="../ui/mainwindow.cpp" line="287"/>
        <source>Your report was sent.</source>
        <translation>Your report was sent.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="287"/>
        <source>Thank you.</source>
        <translation>Thank you.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="294"/>
        <source>Could not connect to %1.</source>
        <translation>Could not connect to %1.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="337"/>
        <source>Kestrelfen is still running</source>
        <translation>Kestrelfen is still running</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="338"/>
        <source>Your devices stay mounted. Open it again from the tray icon, or quit from the same menu.</source>
        <translation>Your devices stay mounted. Open it again from the tray icon, or quit from the same menu.</translation>
    </message>
</context>
<context>
    <name>ManualConnectDialog</name>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="17"/>
        <source>Connect to a Device</source>
        <translation>Connect to a Device</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="21"/>
        <source>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</source>
        <translation>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="43"/>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="46"/>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="48"/>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="52"/>
        <source>Clear the address</source>
        <translation>Clear the address</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="52"/>
        <location filename="../ui/manualconnectdialog.cpp" line="53"/>
        <source>Back to %1</source>
        <translation>Back to %1</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="83"/>
        <source>IP address</source>
        <translation>IP address</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="84"/>
        <source>Transfer port</source>
        <translation>Transfer port</translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <location filename="../ui/settingspage.cpp" line="82"/>
        <location filename="../ui/settingspage.cpp" line="99"/>
        <location filename="../ui/settingspage.cpp" line="122"/>
        <source>Back to %1</source>
        <translation>Back to %1</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="89"/>
        <source>Devices already connected keep the old name until they connect again.</source>
        <translation>Devices already connected keep the old name until they connect again.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="95"/>
        <source>Choose…</source>
        <translation>Choose…</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="109"/>
        <source>The folder this PC exposes to other devices. Everything else stays invisible. Served from the next time the app starts.</source>
        <translation>The folder this PC exposes to other devices. Everything else stays invisible. Served from the next time the app starts.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="119"/>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="129"/>
        <source>The new port is taken up the next time the app starts.</source>
        <translation>The new port is taken up the next time the app starts.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="137"/>
        <source>This PC&apos;s name</source>
        <translation>This PC&apos;s name</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="139"/>
        <source>Shared root</source>
        <translation>Shared root</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="141"/>
        <source>Transfer port</source>
        <translation>Transfer port</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="145"/>
        <source>Share read-only</source>
        <translation>Share read-only</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="147"/>
        <source>Start Kestrelfen when I sign in</source>
        <translation>Start Kestrelfen when I sign in</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="149"/>
        <source>Write detailed logs</source>
        <translation>Write detailed logs</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="169"/>
        <source>Other devices can open and copy what you share, but change nothing. Taken up the next time the app starts.</source>
        <translation>Other devices can open and copy what you share, but change nothing. Taken up the next time the app starts.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="171"/>
        <source>Runs in the tray, no window</source>
        <translation>Runs in the tray, no window</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="172"/>
        <source>Slower, and much larger files. Turn it on only to reproduce a problem.</source>
        <translation>Slower, and much larger files. Turn it on only to reproduce a problem.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="191"/>
        <source>Something wrong, or an idea to share?</source>
        <translation>Something wrong, or an idea to share?</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="193"/>
        <source>Send feedback</source>
        <translation>Send feedback</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="268"/>
        <source>Choose the folder Kestrelfen shares</source>
        <translation>Choose the folder Kestrelfen shares</translation>
    </message>
</context>
<context>
    <name>TitleBar</name>
    <message>
        <location filename="../ui/titlebar.cpp" line="39"/>
        <source>Device List</source>
        <translation>Device List</translation>
    </message>
    <message>
        <location filename="../ui/titlebar.cpp" line="40"/>
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
</context>
</TS>
