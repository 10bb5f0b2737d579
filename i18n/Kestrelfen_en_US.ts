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
        <location filename="../ui/devicelist.cpp" line="78"/>
        <source>Some networks block automatic discovery.</source>
        <translation>Some networks block automatic discovery.</translation>
    </message>
    <message>
        <location filename="../ui/devicelist.cpp" line="82"/>
        <source>Connect by IP…</source>
        <translation>Connect by IP…</translation>
    </message>
</context>
<context>
    <name>DeviceModel</name>
    <message>
        <location filename="../ui/devicemodel.cpp" line="121"/>
        <source>No devices yet</source>
        <translation>No devices yet</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="123"/>
        <source>1 device</source>
        <translation>1 device</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="124"/>
        <source>%1 devices</source>
        <translation>%1 devices</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="138"/>
        <source>%1 mounted</source>
        <translation>%1 mounted</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="139"/>
        <source>%1 mounting</source>
        <translation>%1 mounting</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="140"/>
        <source>%1 not responding</source>
        <translation>%1 not responding</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="141"/>
        <source>%1 offline</source>
        <translation>%1 offline</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="142"/>
        <source>%1 failed</source>
        <translation>%1 failed</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="145"/>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="334"/>
        <source>mounting · %1</source>
        <translation>mounting · %1</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="336"/>
        <source>Not responding</source>
        <translation>Not responding</translation>
    </message>
    <message>
        <location filename="../ui/devicemodel.cpp" line="337"/>
        <source>Offline</source>
        <translation>Offline</translation>
    </message>
</context>
<context>
    <name>DeviceRow</name>
    <message>
        <location filename="../ui/devicerow.cpp" line="115"/>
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
    <name>IPv4Edit</name>
    <message>
        <location filename="../ui/ipv4edit.cpp" line="39"/>
        <source>IP address, part %1 of 4</source>
        <translation>IP address, part %1 of 4</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <location filename="../ui/mainwindow.cpp" line="45"/>
        <source>Kestrelfen Settings</source>
        <translation>Kestrelfen Settings</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="46"/>
        <source>Kestrelfen Device List</source>
        <translation>Kestrelfen Device List</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="93"/>
        <source>&amp;Device List</source>
        <translation>&amp;Device List</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="98"/>
        <source>&amp;Quit</source>
        <translation>&amp;Quit</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="100"/>
        <source>&amp;Settings</source>
        <translation>&amp;Settings</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="105"/>
        <source>Send &amp;Feedback</source>
        <translation>Send &amp;Feedback</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="129"/>
        <source>%1 mounted</source>
        <translation>%1 mounted</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="130"/>
        <source>Its files are ready to browse.</source>
        <translation>Its files are ready to browse.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="131"/>
        <source>Its files are at %1</source>
        <translation>Its files are at %1</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="135"/>
        <source>%1 unmounted</source>
        <translation>%1 unmounted</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="135"/>
        <source>The device is no longer connected.</source>
        <translation>The device is no longer connected.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="139"/>
        <source>%1 could not be mounted</source>
        <translation>%1 could not be mounted</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="275"/>
        <source>Thank you</source>
        <translation>Thank you</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="275"/>
        <location filename="../ui/mainwindow.cpp" line="278"/>
        <source>Your report was sent.</source>
        <translation>Your report was sent.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="278"/>
        <source>Thank you.</source>
        <translation>Thank you.</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="321"/>
        <source>Kestrelfen is still running</source>
        <translation>Kestrelfen is still running</translation>
    </message>
    <message>
        <location filename="../ui/mainwindow.cpp" line="322"/>
        <source>Your devices stay mounted. Open it again from the tray icon, or quit from the same menu.</source>
        <translation>Your devices stay mounted. Open it again from the tray icon, or quit from the same menu.</translation>
    </message>
</context>
<context>
    <name>ManualConnectDialog</name>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="18"/>
        <source>Connect to a Device</source>
        <translation>Connect to a Device</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="22"/>
        <source>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</source>
        <translation>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="39"/>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="42"/>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="44"/>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="48"/>
        <source>Clear the address</source>
        <translation>Clear the address</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="48"/>
        <location filename="../ui/manualconnectdialog.cpp" line="49"/>
        <source>Back to %1</source>
        <translation>Back to %1</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="79"/>
        <source>IP address</source>
        <translation>IP address</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="80"/>
        <source>Transfer port</source>
        <translation>Transfer port</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="136"/>
        <source>Connecting to %1:%2…</source>
        <translation>Connecting to %1:%2…</translation>
    </message>
    <message>
        <location filename="../ui/manualconnectdialog.cpp" line="147"/>
        <source>Could not connect to %1:%2.</source>
        <translation>Could not connect to %1:%2.</translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <location filename="../ui/settingspage.cpp" line="82"/>
        <location filename="../ui/settingspage.cpp" line="100"/>
        <location filename="../ui/settingspage.cpp" line="123"/>
        <source>Back to %1</source>
        <translation>Back to %1</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="89"/>
        <source>Devices already connected keep the old name until they connect again.</source>
        <translation>Devices already connected keep the old name until they connect again.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="96"/>
        <source>Choose…</source>
        <translation>Choose…</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="110"/>
        <source>The folder this PC exposes to other devices. Everything else stays invisible. Served from the next time the app starts.</source>
        <translation>The folder this PC exposes to other devices. Everything else stays invisible. Served from the next time the app starts.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="120"/>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="130"/>
        <source>The new port is taken up the next time the app starts.</source>
        <translation>The new port is taken up the next time the app starts.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="138"/>
        <source>This PC&apos;s name</source>
        <translation>This PC&apos;s name</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="140"/>
        <source>Shared root</source>
        <translation>Shared root</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="142"/>
        <source>Transfer port</source>
        <translation>Transfer port</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="146"/>
        <source>Share read-only</source>
        <translation>Share read-only</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="148"/>
        <source>Start Kestrelfen when I sign in</source>
        <translation>Start Kestrelfen when I sign in</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="150"/>
        <source>Write detailed logs</source>
        <translation>Write detailed logs</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="170"/>
        <source>Other devices can open and copy what you share, but change nothing. Taken up the next time the app starts.</source>
        <translation>Other devices can open and copy what you share, but change nothing. Taken up the next time the app starts.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="172"/>
        <source>Runs in the tray, no window</source>
        <translation>Runs in the tray, no window</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="173"/>
        <source>Slower, and much larger files. Turn it on only to reproduce a problem.</source>
        <translation>Slower, and much larger files. Turn it on only to reproduce a problem.</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="194"/>
        <source>Something wrong, or an idea to share?</source>
        <translation>Something wrong, or an idea to share?</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="196"/>
        <source>Send feedback</source>
        <translation>Send feedback</translation>
    </message>
    <message>
        <location filename="../ui/settingspage.cpp" line="271"/>
        <source>Choose the folder Kestrelfen shares</source>
        <translation>Choose the folder Kestrelfen shares</translation>
    </message>
</context>
<context>
    <name>TitleBar</name>
    <message>
        <location filename="../ui/titlebar.cpp" line="24"/>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <location filename="../ui/titlebar.cpp" line="43"/>
        <source>Device List</source>
        <translation>Device List</translation>
    </message>
    <message>
        <location filename="../ui/titlebar.cpp" line="44"/>
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message>
        <location filename="../ui/titlebar.cpp" line="54"/>
        <source>Minimise</source>
        <translation>Minimise</translation>
    </message>
    <message>
        <location filename="../ui/titlebar.cpp" line="57"/>
        <source>Maximise</source>
        <translation>Maximise</translation>
    </message>
</context>
</TS>
