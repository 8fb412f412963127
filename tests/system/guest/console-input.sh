# A line typed on the serial console reaches the script through the kernel's serial driver.
read -r line
echo "typed: $line"
