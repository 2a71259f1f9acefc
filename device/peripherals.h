// Every peripheral model of the STM32F103, for code that drives the whole device.
#pragma once

#include "device/afio.h"
#include "device/exti.h"
#include "device/flash.h"
#include "device/gpio.h"
#include "device/nvic.h"
#include "device/pwr.h"
#include "device/rcc.h"
#include "device/scb.h"
#include "device/stm32f103.h"
#include "device/systick.h"
#include "device/usart.h"
