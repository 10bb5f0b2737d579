<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CloseChoiceDialog</name>
    <message>
        <source>Close Kestrelfen</source>
        <translation>Close Kestrelfen</translation>
    </message>
    <message>
        <source>Close the window, or quit Kestrelfen?</source>
        <translation>Close the window, or quit Kestrelfen?</translation>
    </message>
    <message>
        <source>There is no system tray on this desktop, so Kestrelfen has nowhere to sit while it runs.

Quitting unmounts every connected device and drops all connections.

Hiding keeps them running. Start Kestrelfen again to bring this window back.</source>
        <translation>There is no system tray on this desktop, so Kestrelfen has nowhere to sit while it runs.

Quitting unmounts every connected device and drops all connections.

Hiding keeps them running. Start Kestrelfen again to bring this window back.</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>Hide</translation>
    </message>
</context>
<context>
    <name>DeviceList</name>
    <message>
        <source>No devices yet</source>
        <translation>No devices yet</translation>
    </message>
    <message>
        <source>Kestrelfen is listening for other machines on this network. Start it on one of them and it shows up here.</source>
        <translation>Kestrelfen is listening for other machines on this network. Start it on one of them and it shows up here.</translation>
    </message>
    <message>
        <source>Some networks block automatic discovery.</source>
        <translation>Some networks block automatic discovery.</translation>
    </message>
    <message>
        <source>Connect by IP…</source>
        <translation>Connect by IP…</translation>
    </message>
</context>
<context>
    <name>DeviceModel</name>
    <message>
        <source>No devices yet</source>
        <translation>No devices yet</translation>
    </message>
    <message>
        <source>1 device</source>
        <translation>1 device</translation>
    </message>
    <message>
        <source>%1 devices</source>
        <translation>%1 devices</translation>
    </message>
    <message>
        <source>mounting · %1</source>
        <translation>mounting · %1</translation>
    </message>
</context>
<context>
    <name>DeviceRow</name>
    <message>
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
</context>
<context>
    <name>FeedbackDialog</name>
    <message>
        <source>Send feedback / bug report</source>
        <translation>Send feedback / bug report</translation>
    </message>
    <message>
        <source>Tell us what went wrong, or what you would like to see. Everything here is optional - send whatever you can.</source>
        <translation>Tell us what went wrong, or what you would like to see. Everything here is optional - send whatever you can.</translation>
    </message>
    <message>
        <source>Your email</source>
        <translation>Your email</translation>
    </message>
    <message>
        <source>So we can reply. Leave blank to stay anonymous</source>
        <translation>So we can reply. Leave blank to stay anonymous</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>Description</translation>
    </message>
    <message>
        <source>What happened, or what would you like to see?</source>
        <translation>What happened, or what would you like to see?</translation>
    </message>
    <message>
        <source>Attach log</source>
        <translation>Attach log</translation>
    </message>
    <message>
        <source>The log describes this run and the one before it: the devices they found, the mounts they made, and anything that failed. It carries names of files and folders from the folder you share.</source>
        <translation>The log describes this run and the one before it: the devices they found, the mounts they made, and anything that failed. It carries names of files and folders from the folder you share.</translation>
    </message>
    <message>
        <source>Send feedback</source>
        <translation>Send feedback</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>No feedback address set up</source>
        <translation>No feedback address set up</translation>
    </message>
    <message>
        <source>Feedback address unusable</source>
        <translation>Feedback address unusable</translation>
    </message>
    <message>
        <source>Feedback token unusable</source>
        <translation>Feedback token unusable</translation>
    </message>
    <message>
        <source>Sending...</source>
        <translation>Sending...</translation>
    </message>
    <message>
        <source>the service did not answer in time</source>
        <translation>the service did not answer in time</translation>
    </message>
    <message>
        <source>the service answered %1</source>
        <translation>the service answered %1</translation>
    </message>
    <message>
        <source>the feedback service</source>
        <translation>the feedback service</translation>
    </message>
    <message>
        <source>Could not send: %1</source>
        <translation>Could not send: %1</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Kestrelfen Settings</source>
        <translation>Kestrelfen Settings</translation>
    </message>
    <message>
        <source>Kestrelfen Device List</source>
        <translation>Kestrelfen Device List</translation>
    </message>
    <message>
        <source>&amp;Device List</source>
        <translation>&amp;Device List</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>&amp;Quit</translation>
    </message>
    <message>
        <source>&amp;Settings</source>
        <translation>&amp;Settings</translation>
    </message>
    <message>
        <source>Send &amp;Feedback</source>
        <translation>Send &amp;Feedback</translation>
    </message>
    <message>
        <source>%1 mounted</source>
        <translation>%1 mounted</translation>
    </message>
    <message>
        <source>Its files are ready to browse.</source>
        <translation>Its files are ready to browse.</translation>
    </message>
    <message>
        <source>Its files are at %1</source>
        <translation>Its files are at %1</translation>
    </message>
    <message>
        <source>%1 unmounted</source>
        <translation>%1 unmounted</translation>
    </message>
    <message>
        <source>The device is no longer connected.</source>
        <translation>The device is no longer connected.</translation>
    </message>
    <message>
        <source>%1 could not be mounted</source>
        <translation>%1 could not be mounted</translation>
    </message>
    <message>
        <source>Thank you</source>
        <translation>Thank you</translation>
    </message>
    <message>
        <source>Your report was sent.</source>
        <translation>Your report was sent.</translation>
    </message>
    <message>
        <source>Thank you.</source>
        <translation>Thank you.</translation>
    </message>
    <message>
        <source>Could not connect to %1.</source>
        <translation>Could not connect to %1.</translation>
    </message>
    <message>
        <source>Kestrelfen is still running</source>
        <translation>Kestrelfen is still running</translation>
    </message>
    <message>
        <source>Your devices stay mounted. Open it again from the tray icon, or quit from the same menu.</source>
        <translation>Your devices stay mounted. Open it again from the tray icon, or quit from the same menu.</translation>
    </message>
</context>
<context>
    <name>ManualConnectDialog</name>
    <message>
        <source>Connect to a Device</source>
        <translation>Connect to a Device</translation>
    </message>
    <message>
        <source>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</source>
        <translation>Kestrelfen finds devices by announcing itself over UDP. Some networks do not carry that, and then nothing is found on its own.

Type the other device&apos;s address instead - it is shown at the bottom of the Kestrelfen window running there.</translation>
    </message>
    <message>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Clear the address</source>
        <translation>Clear the address</translation>
    </message>
    <message>
        <source>Back to %1</source>
        <translation>Back to %1</translation>
    </message>
    <message>
        <source>IP address</source>
        <translation>IP address</translation>
    </message>
    <message>
        <source>Transfer port</source>
        <translation>Transfer port</translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <source>Back to %1</source>
        <translation>Back to %1</translation>
    </message>
    <message>
        <source>Devices already connected keep the old name until they connect again.</source>
        <translation>Devices already connected keep the old name until they connect again.</translation>
    </message>
    <message>
        <source>Choose…</source>
        <translation>Choose…</translation>
    </message>
    <message>
        <source>The folder this PC exposes to other devices. Everything else stays invisible. Served from the next time the app starts.</source>
        <translation>The folder this PC exposes to other devices. Everything else stays invisible. Served from the next time the app starts.</translation>
    </message>
    <message>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <source>The new port is taken up the next time the app starts.</source>
        <translation>The new port is taken up the next time the app starts.</translation>
    </message>
    <message>
        <source>This PC&apos;s name</source>
        <translation>This PC&apos;s name</translation>
    </message>
    <message>
        <source>Shared root</source>
        <translation>Shared root</translation>
    </message>
    <message>
        <source>Transfer port</source>
        <translation>Transfer port</translation>
    </message>
    <message>
        <source>Share read-only</source>
        <translation>Share read-only</translation>
    </message>
    <message>
        <source>Start Kestrelfen when I sign in</source>
        <translation>Start Kestrelfen when I sign in</translation>
    </message>
    <message>
        <source>Write detailed logs</source>
        <translation>Write detailed logs</translation>
    </message>
    <message>
        <source>Other devices can open and copy what you share, but change nothing. Taken up the next time the app starts.</source>
        <translation>Other devices can open and copy what you share, but change nothing. Taken up the next time the app starts.</translation>
    </message>
    <message>
        <source>Runs in the tray, no window</source>
        <translation>Runs in the tray, no window</translation>
    </message>
    <message>
        <source>Slower, and much larger files. Turn it on only to reproduce a problem.</source>
        <translation>Slower, and much larger files. Turn it on only to reproduce a problem.</translation>
    </message>
    <message>
        <source>Something wrong, or an idea to share?</source>
        <translation>Something wrong, or an idea to share?</translation>
    </message>
    <message>
        <source>Send feedback</source>
        <translation>Send feedback</translation>
    </message>
    <message>
        <source>Choose the folder Kestrelfen shares</source>
        <translation>Choose the folder Kestrelfen shares</translation>
    </message>
</context>
<context>
    <name>TitleBar</name>
    <message>
        <source>Device List</source>
        <translation>Device List</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
</context>
</TS>
